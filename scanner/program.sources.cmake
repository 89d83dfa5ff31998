add_executable(Ferndex ${CMAKE_CURRENT_LIST_DIR}/FerndexMain.cpp)
target_link_libraries(Ferndex PRIVATE supervisor)
