# Loader engine: the HEX reader and the bootloader transfer.
add_library(loader_engine STATIC
  ${CMAKE_CURRENT_LIST_DIR}/hex_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/transfer.cpp)
target_include_directories(loader_engine PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(loader_engine PUBLIC device_access_loader Threads::Threads)
