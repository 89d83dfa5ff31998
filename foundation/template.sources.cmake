# The naming template language of the folder view.
target_sources(foundation PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/XNamingTemplate.cpp)
