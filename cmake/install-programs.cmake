# The programs users run, installed on every platform (Windows adds its
# release layout in windows-package.cmake). Test tools are not installed.
include_guard(GLOBAL)
set(ravik_programs)
foreach(t RavikLoader ravik-flash ravik-can ravik-devices ravik-sim)
  if(TARGET ${t})
    list(APPEND ravik_programs ${t})
  endif()
endforeach()
install(TARGETS ${ravik_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Programs)
