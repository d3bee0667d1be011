# can_bench prints the CAN library's figures; run it with `cmake --build <dir> --target can_bench_run`
# (or can_bench_quick). Linux only: it reads the process and thread CPU clocks.
if(NOT WIN32 AND TARGET ravdll_client)
  add_executable(can_bench ${CMAKE_CURRENT_LIST_DIR}/can_bench.cpp)
  target_link_libraries(can_bench PRIVATE ravdll_client)
  foreach(needed RAVDLL ravik_sim_driver)
    if(TARGET ${needed})
      add_dependencies(can_bench ${needed})
    endif()
  endforeach()
  foreach(run run quick)
    set(flag "")
    if(run STREQUAL "quick")
      set(flag --quick)
    endif()
    add_custom_target(can_bench_${run}
      COMMAND ${CMAKE_COMMAND} -E env LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim $<TARGET_FILE:can_bench> ${flag}
      DEPENDS can_bench
      USES_TERMINAL)
  endforeach()
endif()
