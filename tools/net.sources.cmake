# urlcat: prints the body and content type of one http or https address.
add_executable(urlcat ${CMAKE_CURRENT_LIST_DIR}/urlcat.cpp)
target_link_libraries(urlcat PRIVATE foundation)
