# flash_bench: the loader's transfer through the simulated interface at 500000 baud.
if(TARGET ravik_sim_driver AND TARGET loader_engine)
  add_executable(flash_bench ${CMAKE_CURRENT_LIST_DIR}/flash_bench.cpp)
  target_link_libraries(flash_bench PRIVATE loader_engine ravik_sim_driver)
endif()
