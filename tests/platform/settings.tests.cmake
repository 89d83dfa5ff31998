tundo_add_gtest(platform_settings_tests LIBS platform SOURCES ${CMAKE_CURRENT_LIST_DIR}/SettingsSupportTest.cpp)
