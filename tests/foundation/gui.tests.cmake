# The window layer: headless pixel and behaviour tests, and the crash report
# window shown on a real X server (Xvfb) by a small program of its own.
add_executable(crash_report_window_program ${CMAKE_CURRENT_LIST_DIR}/gui/CrashReportWindowProgram.cpp)
target_link_libraries(crash_report_window_program PRIVATE foundation)
pkg_check_modules(TUNDO_GUI_TEST_DEPS REQUIRED IMPORTED_TARGET cairo x11)
tundo_add_gtest(foundation_gui_tests LIBS foundation PkgConfig::TUNDO_GUI_TEST_DEPS SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/gui/GuiTestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/GdiResourcesTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/DisplayListTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/WindowTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/ValueListTest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gui/CrashReportWindowTest.cpp)
target_compile_definitions(foundation_gui_tests PRIVATE
  TUNDO_CRASH_REPORT_PROGRAM="$<TARGET_FILE:crash_report_window_program>")
add_dependencies(foundation_gui_tests crash_report_window_program)
# The screen DPI is read once per process: the scaling test runs again at 120 and 144 DPI.
foreach(dpi 120 144)
  add_test(NAME GdiResources.ScaleForDpiAt${dpi}
    COMMAND foundation_gui_tests --gtest_filter=GdiResources.ScaleForDpiFollowsTheScreen)
  set_tests_properties(GdiResources.ScaleForDpiAt${dpi} PROPERTIES ENVIRONMENT "TUNDO_TEST_DPI=${dpi}")
endforeach()
