tundo_add_gtest(platform_core_tests LIBS platform SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/UniqueFdTest.cpp)
