tundo_add_gtest(foundation_streams_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTStreamTest.cpp)

# Tests with a strict bound on reaction time run alone, not beside the others.
add_executable(foundation_stream_timing_tests ${CMAKE_CURRENT_LIST_DIR}/KTStreamAbortTest.cpp)
target_link_libraries(foundation_stream_timing_tests PRIVATE foundation GTest::gtest GTest::gtest_main)
gtest_discover_tests(foundation_stream_timing_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
