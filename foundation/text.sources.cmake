# Lists, buffers, locks, the command line, text codecs and MD5. The natural
# sort order folds characters beyond its own table with ICU.
find_package(ICU REQUIRED COMPONENTS uc)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XPtrList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XBuffer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XStrList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XStringPool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XNamedList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XFolderList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XCommandLine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTUtf8.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XBase64.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MD5.cpp)
target_link_libraries(foundation PRIVATE ICU::uc)
