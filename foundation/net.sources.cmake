# Network client: sockets, name resolution, TLS, the HTTP client and the
# file-or-URL reader.
find_package(OpenSSL REQUIRED)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XTCPSocket.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTTcpResolver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XTCPSocketSSL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XUrl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XHttpClient.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XUrlFile.cpp)
target_link_libraries(foundation PRIVATE OpenSSL::SSL OpenSSL::Crypto)
