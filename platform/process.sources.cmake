target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ChildProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetInterfaces.cpp)
