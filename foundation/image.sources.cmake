target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ImageSniff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XImage.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CxImageWebP.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ImageReencode.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/ImageJpeg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/ImagePng.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/ImageGif.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/ImageBmp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/internal/ImageTiff.cpp)
pkg_check_modules(TUNDO_IMAGE_LIBS REQUIRED IMPORTED_TARGET libjpeg libpng libtiff-4 libwebp zlib)
target_link_libraries(foundation PRIVATE PkgConfig::TUNDO_IMAGE_LIBS gif)
