# The python-can and Qt adapters sending 10,000 frames on the simulated interface:
# `cmake --build <dir> --target adapter_bench_run`.
if(NOT WIN32 AND TARGET RAVDLL AND TARGET ravik_sim_driver)
  set(adapter_env LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim RAVDLL_LIBRARY=$<TARGET_FILE:RAVDLL>)
  set(commands COMMAND ${CMAKE_COMMAND} -E env ${adapter_env} PYTHONPATH=${PROJECT_SOURCE_DIR}/python
    PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 ${CMAKE_CURRENT_LIST_DIR}/adapter_bench.py)
  find_package(Qt6 QUIET COMPONENTS SerialBus)
  if(Qt6SerialBus_FOUND) # as the ravikcan plugin (qt/canbus)
    add_executable(qtcanbus_bench ${CMAKE_CURRENT_LIST_DIR}/qtcanbus_bench.cpp)
    target_link_libraries(qtcanbus_bench PRIVATE Qt6::SerialBus Qt6::Core)
    add_dependencies(qtcanbus_bench qtravikcanbus)
    list(APPEND commands COMMAND ${CMAKE_COMMAND} -E env ${adapter_env}
      QT_PLUGIN_PATH=${CMAKE_BINARY_DIR}/plugins $<TARGET_FILE:qtcanbus_bench>)
  endif()
  add_custom_target(adapter_bench_run ${commands} DEPENDS RAVDLL ravik_sim_driver USES_TERMINAL)
  if(TARGET qtcanbus_bench)
    add_dependencies(adapter_bench_run qtcanbus_bench)
  endif()
endif()
