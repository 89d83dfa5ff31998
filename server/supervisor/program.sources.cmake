add_executable(Tundo-UPnP ${CMAKE_CURRENT_LIST_DIR}/TundoMain.cpp)
target_link_libraries(Tundo-UPnP PRIVATE supervisor device browse)
