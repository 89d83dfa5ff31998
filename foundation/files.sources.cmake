target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XFindFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XPath.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XRandom.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XRegistry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XSystemFolders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XTempFile.cpp)
