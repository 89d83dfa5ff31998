# tundo-quit: sets the supervisor's quit event.
add_executable(tundo-quit ${CMAKE_CURRENT_LIST_DIR}/tundo-quit.cpp)
target_link_libraries(tundo-quit PRIVATE platform)
