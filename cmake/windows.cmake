# Windows builds (mingw-w64).
include_guard(GLOBAL)
include(${CMAKE_CURRENT_LIST_DIR}/stdcall-import-library.cmake)

# ravik_copy_beside_programs(<dll target>): after each link, a copy of the
# DLL in bin/ and tests/, since Windows looks a DLL up in the program's own
# folder and the system folders only. Tests that must find no driver are
# built into tests/no-driver (ravik_add_test's NO_DRIVER).
function(ravik_copy_beside_programs target)
  foreach(dir ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/tests)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${dir}
      VERBATIM)
  endforeach()
endfunction()
