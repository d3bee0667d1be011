# ravik_platform_source(<var> <path>): <path>_win.cpp on Windows, <path>_posix.cpp
# elsewhere; every platform hook lives in such a pair of files.
function(ravik_platform_source var path)
  if(WIN32)
    set(${var} ${path}_win.cpp PARENT_SCOPE)
  else()
    set(${var} ${path}_posix.cpp PARENT_SCOPE)
  endif()
endfunction()

# ravik_windows_posix_compat(<target>): Windows builds of the tests and
# benchmarks, which share their sources with the POSIX builds, get the few
# POSIX calls they use from tests/windows/compat.
function(ravik_windows_posix_compat target)
  if(WIN32)
    target_compile_options(${target} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/windows/compat/posix_compat.h)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows/compat)
  endif()
endfunction()
