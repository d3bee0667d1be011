# ravik_stdcall_import_library(<dll target>), 32-bit Windows only: an import
# library whose stdcall symbols (FT_Read@16) import the undecorated names that
# --kill-at leaves in the DLL.
#
# Why a step after the link: the import library that GNU ld writes for a
# --kill-at DLL names the undecorated symbols (_FT_Read), so a 32-bit caller,
# which references _FT_Read@16, does not link against it; ld has no option to
# keep the decoration in the import library only. The linker's own .def
# ("Name = Name@N") has the argument sizes; dlltool -k turns its "Name@N" into
# symbols Name@N that import Name. CMake runs such a step as a POST_BUILD
# command of the DLL, before anything links against it; this file is that
# command too (cmake -DDLLTOOL= -DDEF= -DDLL= -DIMPLIB= -P).

if(CMAKE_SCRIPT_MODE_FILE)
  file(STRINGS ${DEF} lines)
  set(text "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^([ \t]+)[A-Za-z_0-9]+ = ([^ ]+)" "\\1\\2" line "${line}")
    string(APPEND text "${line}\n")
  endforeach()
  file(WRITE ${DEF}.decorated "${text}")
  get_filename_component(dll_name ${DLL} NAME)
  execute_process(COMMAND ${DLLTOOL} -k -d ${DEF}.decorated -D ${dll_name} -l ${IMPLIB}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "dlltool could not write ${IMPLIB}")
  endif()
  return()
endif()

include_guard(GLOBAL)
set(RAVIK_STDCALL_IMPORT_LIBRARY_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(ravik_stdcall_import_library target)
  if(NOT WIN32 OR NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    return()
  endif()
  find_program(RAVIK_DLLTOOL NAMES ${RAVIK_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
  set(def ${CMAKE_BINARY_DIR}/archive/${target}.def)
  target_link_options(${target} PRIVATE -Wl,--output-def,${def})
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DDLLTOOL=${RAVIK_DLLTOOL} -DDEF=${def} -DDLL=$<TARGET_FILE:${target}>
            -DIMPLIB=$<TARGET_LINKER_FILE:${target}> -P ${RAVIK_STDCALL_IMPORT_LIBRARY_SCRIPT}
    VERBATIM)
endfunction()
