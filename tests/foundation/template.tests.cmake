tundo_add_gtest(foundation_template_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XNamingTemplateTest.cpp)
