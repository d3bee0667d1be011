# ravik-flash: the headless flasher. Its logic is a library so that tests can
# run it in-process with a faster ticker.
add_library(ravik_flash_core STATIC ${CMAKE_CURRENT_LIST_DIR}/ravik_flash.cpp)
target_include_directories(ravik_flash_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ravik_flash_core PUBLIC loader_engine ravik_options)

ravik_platform_source(program_start ${CMAKE_CURRENT_LIST_DIR}/program_start)
add_executable(ravik-flash ${CMAKE_CURRENT_LIST_DIR}/ravik_flash_main.cpp ${program_start})
target_link_libraries(ravik-flash PRIVATE ravik_flash_core)
