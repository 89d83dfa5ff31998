tundo_add_gtest(foundation_threads_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/KTAborterTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTThreadTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XThreadTest.cpp)

# Started by the XThread tests as a separate process.
add_executable(xthread_helper ${CMAKE_CURRENT_LIST_DIR}/XThreadHelper.cpp)
target_link_libraries(xthread_helper PRIVATE foundation)
target_compile_definitions(foundation_threads_tests PRIVATE XTHREAD_HELPER="$<TARGET_FILE:xthread_helper>")
add_dependencies(foundation_threads_tests xthread_helper)
