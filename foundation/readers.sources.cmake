# XML and JSON readers of the KT layer.
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/KTXml.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KTJson.cpp)
