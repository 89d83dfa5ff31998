tundo_add_gtest(foundation_locks_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XMutexTest.cpp)
