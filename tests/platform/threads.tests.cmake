tundo_add_gtest(platform_threads_tests LIBS platform SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/EventFdTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ThreadTest.cpp)
