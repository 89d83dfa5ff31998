# Image headers and pixels come from files and tags found on disk.
tundo_add_fuzzer(image_sniff_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImageSniffFuzzer.cpp)
tundo_add_fuzzer(image_decode_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/ImageDecodeFuzzer.cpp)
