tundo_add_gtest(foundation_taglist_tests LIBS foundation SOURCES ${CMAKE_CURRENT_LIST_DIR}/XTagListTest.cpp)
