pkg_check_modules(LIBSYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KeepAwake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TcpPort.cpp)
target_link_libraries(platform PRIVATE PkgConfig::LIBSYSTEMD)
