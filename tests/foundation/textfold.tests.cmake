tundo_add_gtest(foundation_textfold_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XTextFoldTest.cpp)
