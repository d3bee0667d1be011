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

# ravik_msvc_import_library(<dll target> <def> <output>): after each link, an
# import library in MSVC's format (short import members, SAFESEH-clean) made
# from <def> by LLVM's llvm-dlltool, for hosts linked with MSVC's link or
# lld-link. The MinGW import library that GNU ld writes is rejected there
# under /SAFESEH, the default for 32-bit. On 32-bit <def> lists the decorated
# stdcall names (Name@N) and -k makes them import the undecorated ones.
find_program(RAVIK_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 REQUIRED)
function(ravik_msvc_import_library target def output)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(machine -m i386 -k)
  else()
    set(machine -m i386:x86-64)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${RAVIK_LLVM_DLLTOOL} ${machine} -d ${def} -D $<TARGET_FILE_NAME:${target}> -l ${output}
    VERBATIM)
endfunction()
