target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KTThread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XThread.cpp)
