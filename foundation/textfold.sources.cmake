# Case and accent folding for search matching; lower-casing above ASCII from ICU.
pkg_check_modules(TUNDO_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XTextFold.cpp)
target_link_libraries(foundation PRIVATE PkgConfig::TUNDO_ICU_UC)
