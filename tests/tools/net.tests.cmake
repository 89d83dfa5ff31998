find_package(OpenSSL REQUIRED)
tundo_add_gtest(tools_urlcat_tests LIBS OpenSSL::SSL OpenSSL::Crypto SOURCES
  ${CMAKE_SOURCE_DIR}/tests/foundation/NetTestServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UrlcatTest.cpp)
add_dependencies(tools_urlcat_tests urlcat)
target_compile_definitions(tools_urlcat_tests PRIVATE URLCAT_PROGRAM="$<TARGET_FILE:urlcat>")
