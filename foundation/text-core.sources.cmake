target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XStr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XUtf8.cpp)
