tundo_add_gtest(foundation_startup_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/StartupObjectsTest.cpp)
