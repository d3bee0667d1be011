# Windows builds (mingw-w64), included at the end of the top CMakeLists:
# - the simulated driver under the real driver's name, ftd2xx.dll;
# - 32-bit import libraries whose stdcall symbols (FT_Read@16) import the
#   undecorated names that --kill-at leaves in the DLL;
# - ftd2xx.dll and RAVDLL.dll placed beside the programs and the tests, since
#   the driver is looked up in the application's folder and the system
#   folders only;
# - the shared tests built with the few POSIX calls they use.
# Also run as a script (cmake -P) to rewrite an import library.

if(CMAKE_SCRIPT_MODE_FILE)
  # -DDLLTOOL= -DDEF= -DDLL= -DIMPLIB=: the linker's .def lists "Name = Name@N";
  # dlltool -k turns "Name@N" into symbols Name@N that import Name.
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

set(ravik_dlls)
foreach(t ravik_sim_driver RAVDLL)
  if(TARGET ${t})
    list(APPEND ravik_dlls ${t})
  endif()
endforeach()
if(TARGET ravik_sim_driver)
  set_target_properties(ravik_sim_driver PROPERTIES PREFIX "" IMPORT_PREFIX "lib")
endif()
# The tests' stand-in drivers export their entry points undecorated too.
if(TARGET partial_driver AND CMAKE_SIZEOF_VOID_P EQUAL 4)
  target_link_options(partial_driver PRIVATE -Wl,--kill-at)
endif()

set(ravik_runtime_commands
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin ${CMAKE_BINARY_DIR}/tests)
foreach(t IN LISTS ravik_dlls)
  list(APPEND ravik_runtime_commands
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${t}> ${CMAKE_BINARY_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${t}> ${CMAKE_BINARY_DIR}/tests)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    find_program(RAVIK_DLLTOOL NAMES ${RAVIK_MINGW_TRIPLE}-dlltool dlltool REQUIRED)
    set(def ${CMAKE_BINARY_DIR}/archive/${t}.def)
    target_link_options(${t} PRIVATE -Wl,--output-def,${def})
    list(APPEND ravik_runtime_commands
      COMMAND ${CMAKE_COMMAND} -DDLLTOOL=${RAVIK_DLLTOOL} -DDEF=${def} -DDLL=$<TARGET_FILE:${t}>
              -DIMPLIB=$<TARGET_LINKER_FILE:${t}> -P ${CMAKE_CURRENT_LIST_FILE})
  endif()
endforeach()
if(NOT ravik_dlls)
  return()
endif()
add_custom_target(ravik_windows_runtime ALL ${ravik_runtime_commands}
  COMMENT "Placing ftd2xx.dll and RAVDLL.dll beside the programs and tests"
  VERBATIM)
add_dependencies(ravik_windows_runtime ${ravik_dlls})

# Tests that need a POSIX shell around the program they test; the Windows
# programs have their own tests under tests/windows.
set(RAVIK_POSIX_ONLY_TESTS loader_flash_cli_test ravik_can_tool_test)
# Tests that must not find a driver: kept out of the folder that has one.
set(ravik_no_driver_tests can_no_driver_test)

function(ravik_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    ravik_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

ravik_targets_below(${PROJECT_SOURCE_DIR} ravik_all_targets)
foreach(t IN LISTS ravik_all_targets)
  get_target_property(type ${t} TYPE)
  if(NOT type STREQUAL "EXECUTABLE")
    continue()
  endif()
  # Test discovery runs each test right after it is linked: the DLLs first.
  add_dependencies(${t} ravik_windows_runtime)
  get_target_property(dir ${t} SOURCE_DIR)
  if(dir MATCHES "^${PROJECT_SOURCE_DIR}/(tests|bench)(/|$)" AND NOT dir MATCHES "/tests/windows")
    target_compile_options(${t} PRIVATE -include ${PROJECT_SOURCE_DIR}/tests/windows/compat/posix_compat.h)
    target_include_directories(${t} PRIVATE ${PROJECT_SOURCE_DIR}/tests/windows/compat)
  endif()
  get_target_property(emulator ${t} CROSSCOMPILING_EMULATOR)
  if(t IN_LIST ravik_no_driver_tests OR emulator MATCHES "LD_LIBRARY_PATH=[^;]*nonexistent")
    set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/no-driver)
  endif()
  if(t IN_LIST RAVIK_POSIX_ONLY_TESTS)
    set_target_properties(${t} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endforeach()
