tundo_add_gtest(foundation_errors_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTExceptionTest.cpp)
