# Response heads and addresses come from outside servers and playlists.
tundo_add_fuzzer(http_head_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/HttpHeadFuzzer.cpp)
