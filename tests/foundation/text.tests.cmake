tundo_add_gtest(foundation_text_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XPtrListTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XStrListTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XCommandLineTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTTextTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XBase64Test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MD5Test.cpp)
