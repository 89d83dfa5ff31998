target_sources(device PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/UPnPService.cpp)
target_link_libraries(device PUBLIC supervisor)
