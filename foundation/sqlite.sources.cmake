# The SQLite access layer and the media database's field list.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XSqlite.cpp)
target_link_libraries(foundation PRIVATE PkgConfig::SQLITE3)
