# Loader engine: the HEX reader and the bootloader transfer.
ravik_platform_source(file_open_source ${CMAKE_CURRENT_LIST_DIR}/file_open)
add_library(loader_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hex_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp
  ${file_open_source})
target_include_directories(loader_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(loader_engine PUBLIC device_access_loader Threads::Threads)
