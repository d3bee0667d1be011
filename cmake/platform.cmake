# ravik_platform_source(<var> <path>): <path>_win.cpp on Windows, <path>_posix.cpp
# elsewhere; every platform hook lives in such a pair of files.
function(ravik_platform_source var path)
  if(WIN32)
    set(${var} ${path}_win.cpp PARENT_SCOPE)
  else()
    set(${var} ${path}_posix.cpp PARENT_SCOPE)
  endif()
endfunction()
