# Tag blocks from plugins, the tag-reader program and settings files.
tundo_add_fuzzer(tag_block_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/TagBlockFuzzer.cpp)
