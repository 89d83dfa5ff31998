tundo_add_gtest(foundation_streams_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTStreamTest.cpp)
