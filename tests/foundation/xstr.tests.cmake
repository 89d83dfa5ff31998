tundo_add_gtest(foundation_xstr_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XStrTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XStrFormatTest.cpp)
