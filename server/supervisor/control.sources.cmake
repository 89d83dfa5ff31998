target_sources(supervisor PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/AddressWatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ControlCommands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProgramEntry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Supervisor.cpp)
