pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
tundo_add_gtest(foundation_sqlite_tests LIBS foundation PkgConfig::SQLITE3 SOURCES ${CMAKE_CURRENT_LIST_DIR}/XSqliteTest.cpp)
