# The crash handler: a program that crashes on request and the tests that read its dumps.
add_executable(crash_test_program ${CMAKE_CURRENT_LIST_DIR}/CrashTestProgram.cpp)
target_link_libraries(crash_test_program PRIVATE foundation)
tundo_add_gtest(foundation_crash_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CrashHandlerTest.cpp)
target_compile_definitions(foundation_crash_tests PRIVATE
  TUNDO_CRASH_TEST_PROGRAM="$<TARGET_FILE:crash_test_program>")
add_dependencies(foundation_crash_tests crash_test_program)
