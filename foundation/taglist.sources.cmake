# The tag list and its block format (UTF-16LE and UTF-8).
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XTagList.cpp)
