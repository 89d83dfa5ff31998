tundo_add_gtest(supervisor_files_tests LIBS supervisor SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/DataFolderTest.cpp)
