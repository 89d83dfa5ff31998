pkg_check_modules(TUNDO_IMAGE_TEST_LIBS REQUIRED IMPORTED_TARGET libjpeg libpng libtiff-4 libwebp)
tundo_add_gtest(foundation_image_tests LIBS foundation PkgConfig::TUNDO_IMAGE_TEST_LIBS gif SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/ImageFixtures.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageSniffTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XImageTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageReencodeTest.cpp)
