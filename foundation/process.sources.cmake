target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XProcess.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XLocalAddresses.cpp)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KTPipe.cpp)
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/StartupObjects.cpp)
