# ravik-sim: the simulated interface's firmware behind a pseudo-terminal, the
# device end for testing the serial-port driver against a real kernel tty.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND TARGET ravik_sim_engine)
  add_executable(ravik-sim ${CMAKE_CURRENT_LIST_DIR}/ravik_sim_pty.cpp)
  target_link_libraries(ravik-sim PRIVATE ravik_sim_engine)
endif()
