target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DurableFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RegistryStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UniqueDir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdgFolders.cpp)
