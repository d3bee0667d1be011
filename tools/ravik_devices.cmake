add_executable(ravik-devices ${CMAKE_CURRENT_LIST_DIR}/ravik_devices.cpp)
target_link_libraries(ravik-devices PRIVATE device_access_loader)
