target_sources(supervisor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DataFolder.cpp)
target_link_libraries(supervisor PUBLIC foundation)
