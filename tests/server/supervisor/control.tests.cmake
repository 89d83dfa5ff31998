tundo_add_gtest(supervisor_control_tests LIBS supervisor SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ControlCommandsTest.cpp)
target_sources(supervisor_control_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AddressWatcherTest.cpp)
