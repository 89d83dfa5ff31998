tundo_add_gtest(foundation_process_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XProcessTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XLocalAddressesTest.cpp)
add_dependencies(foundation_process_tests platform_child_helper)
target_sources(foundation_process_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KTPipeTest.cpp)
