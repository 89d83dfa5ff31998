tundo_add_gtest(foundation_threads_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTAborterTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTThreadTest.cpp)
