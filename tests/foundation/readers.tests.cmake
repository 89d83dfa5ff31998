tundo_add_gtest(foundation_readers_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTXmlTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTJsonTest.cpp)
