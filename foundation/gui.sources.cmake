# The window layer: windows and controls over cairo and pango, with an X11
# backend and a headless one; GDI resources, display list, value list and the
# crash report window.
pkg_check_modules(TUNDO_GUI_DEPS REQUIRED IMPORTED_TARGET cairo cairo-xlib pangocairo x11)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XGuiWindows.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XGuiDraw.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XGuiControls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XGuiX11.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XGdiResources.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XDisplayList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XWindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XValueList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CrashReportWindow.cpp)
target_link_libraries(foundation PRIVATE PkgConfig::TUNDO_GUI_DEPS)
