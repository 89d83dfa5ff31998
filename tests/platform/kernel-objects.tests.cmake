# The multi-process tests start this helper as a real child process.
add_executable(kernel_object_helper ${CMAKE_CURRENT_LIST_DIR}/KernelObjectHelper.cpp)
target_link_libraries(kernel_object_helper PRIVATE platform)

tundo_add_gtest(platform_kernel_objects_tests LIBS platform SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KernelObjectsTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HelperProcess.cpp)
target_compile_definitions(platform_kernel_objects_tests PRIVATE
  KERNEL_OBJECT_HELPER="$<TARGET_FILE:kernel_object_helper>")
add_dependencies(platform_kernel_objects_tests kernel_object_helper)
