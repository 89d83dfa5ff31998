# The multi-process tests start this helper as a real child process.
add_executable(kernel_object_helper ${CMAKE_CURRENT_LIST_DIR}/KernelObjectHelper.cpp)
target_link_libraries(kernel_object_helper PRIVATE platform)

# Some of these tests bound how fast a waiter in one process sees what another
# process did, so CTest runs them alone (RUN_SERIAL), not beside the others.
add_executable(platform_kernel_objects_tests
  ${CMAKE_CURRENT_LIST_DIR}/KernelObjectsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HelperProcess.cpp)
target_link_libraries(platform_kernel_objects_tests PRIVATE platform GTest::gtest GTest::gtest_main)
target_compile_definitions(platform_kernel_objects_tests PRIVATE
  KERNEL_OBJECT_HELPER="$<TARGET_FILE:kernel_object_helper>")
add_dependencies(platform_kernel_objects_tests kernel_object_helper)
gtest_discover_tests(platform_kernel_objects_tests DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
