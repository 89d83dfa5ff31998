# The file tests start this helper as a real child process (concurrent
# rewrites, a writer killed mid-rewrite, two registry writers, temp names).
add_executable(foundation_files_helper ${CMAKE_CURRENT_LIST_DIR}/FilesHelper.cpp)
target_link_libraries(foundation_files_helper PRIVATE foundation)

tundo_add_gtest(foundation_files_tests LIBS foundation SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/XPathTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XFileTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XRegistryTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XSystemFoldersTest.cpp
  ${CMAKE_SOURCE_DIR}/tests/platform/HelperProcess.cpp)
target_compile_definitions(foundation_files_tests PRIVATE
  FILES_HELPER="$<TARGET_FILE:foundation_files_helper>")
add_dependencies(foundation_files_tests foundation_files_helper)
