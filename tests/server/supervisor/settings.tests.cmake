tundo_add_gtest(supervisor_settings_tests LIBS supervisor browse foundation
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/SettingsTestSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/SettingsStoreTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InstancesFileTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DefaultFilesTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DebugLogTest.cpp)
# The default files of instance 0 as the tests expect them byte for byte.
target_compile_definitions(supervisor_settings_tests PRIVATE
  TUNDO_SETTINGS_GOLDEN_DIR="${CMAKE_CURRENT_LIST_DIR}/golden")
