tundo_add_gtest(browse_defaulttree_tests LIBS browse foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/DefaultBrowseTreeTest.cpp)
