# The XML and JSON readers take text from outside servers.
tundo_add_fuzzer(xml_reader_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/XmlReaderFuzzer.cpp)
tundo_add_fuzzer(json_reader_fuzzer LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/JsonReaderFuzzer.cpp)
