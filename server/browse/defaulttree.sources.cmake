# The built-in default browse tree.
target_sources(browse PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DefaultBrowseTree.cpp)
target_link_libraries(browse PUBLIC foundation)
