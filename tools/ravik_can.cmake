# ravik-can: loads RAVDLL at run time like any host program; never links it.
add_library(ravik_can_common STATIC ${CMAKE_CURRENT_LIST_DIR}/ravik_can_frame.cpp)
target_include_directories(ravik_can_common PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/can_library/include)
target_link_libraries(ravik_can_common PUBLIC ravdll_client Threads::Threads)

add_executable(ravik-can ${CMAKE_CURRENT_LIST_DIR}/ravik_can.cpp)
target_link_libraries(ravik-can PRIVATE ravik_can_common ravik_options)
# Not linked, but the program is no use without it.
if(TARGET RAVDLL)
  add_dependencies(ravik-can RAVDLL)
endif()
