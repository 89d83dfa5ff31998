# File stamps, the host name and append-only log files for the settings store and the logs.
target_sources(platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AppendFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileStamp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostName.cpp)
