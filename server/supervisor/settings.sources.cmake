# Settings store, instances file, default media folders, migration and default
# files, debug logs and the status file.
target_sources(supervisor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/DebugLog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DefaultFiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InstancesFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MediaFolders.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SettingsStore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StatusFile.cpp)
target_link_libraries(supervisor PUBLIC foundation)
