# Installed programs and plugins find the project's libraries in the same
# prefix, wherever it is: a RUNPATH relative to their own place ($ORIGIN).
include_guard(GLOBAL)

# ravik_runpath_to_libdir(<target> <install dir relative to the prefix>)
function(ravik_runpath_to_libdir target dir)
  if(WIN32 OR APPLE)
    return()
  endif()
  file(RELATIVE_PATH up /prefix/${dir} /prefix/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" up "${up}")
  if(up STREQUAL "")
    set(up ".")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "\$ORIGIN/${up}")
endfunction()
