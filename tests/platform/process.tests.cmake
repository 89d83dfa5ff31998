add_executable(platform_child_helper ${CMAKE_CURRENT_LIST_DIR}/ChildHelper.cpp)
tundo_add_gtest(platform_process_tests LIBS platform SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ChildProcessTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LocalSocketTest.cpp)
add_dependencies(platform_process_tests platform_child_helper)
target_sources(platform_process_tests PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/TcpPortTest.cpp)
