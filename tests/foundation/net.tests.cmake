find_package(OpenSSL REQUIRED)
tundo_add_gtest(foundation_net_tests LIBS foundation OpenSSL::SSL OpenSSL::Crypto SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/NetTestServer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XUrlTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XTCPSocketTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XTCPSocketSSLTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XUrlFileTest.cpp)
