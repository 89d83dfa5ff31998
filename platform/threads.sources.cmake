target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/EventFd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Thread.cpp)
