# ravik_add_test(<name>
#     [SOURCES <file>... [LIBS <target>...]]
#     [COMMAND <command> [<arg>...]] [WORKING_DIRECTORY <dir>]
#     [LABELS <label>...] [ENV <VAR=value>...] [TIMEOUT <seconds>] [NO_DRIVER]
#     [PASS_REGULAR_EXPRESSION <regex>] [SKIP_RETURN_CODE <status>])
#
# The one way tests are declared, on every platform:
# - SOURCES builds the GoogleTest program <name> into tests/. Without COMMAND
#   each of its cases is a test of its own, run in its own process: the
#   modules under test keep process-wide state, as the shipped programs and
#   library do.
# - COMMAND makes one test that runs the command (which may be <name>).
# - The environment: the simulated driver first on the library search path
#   (LD_LIBRARY_PATH=<build>/sim), RAVIK_BUILD_DIR and RAVIK_SOURCE_DIR, then
#   ENV, whose LD_LIBRARY_PATH replaces the first. NO_DRIVER keeps every
#   driver out of reach: a search path that does not exist, and on Windows
#   a program folder without ftd2xx.dll (tests/no-driver).
# - TMPDIR is a folder in the build tree: whatever a test leaves behind,
#   even when it is killed, stays out of the system's temporary folder.
# - None of the caller's simulator variables (the list in
#   sim/engine/sim_config.h) reaches a test: those ENV does not set are unset.
# - Programs built here run under RAVIK_TEST_EMULATOR (Wine for the Windows
#   builds), for their tests and for the listing of their cases.
# - TIMEOUT defaults to 120 s. Several LABELS are joined into one ("window-
#   threaded"), and ctest -L matches any part of it.
include_guard(GLOBAL)
include(GoogleTest)

# The simulated interface's variables, read from its own list (one quoted name a line).
set(ravik_sim_config ${PROJECT_SOURCE_DIR}/sim/engine/sim_config.h)
file(STRINGS ${ravik_sim_config} sim_variables REGEX "^ *\"RAVIK_SIM_[A-Z_]+\",$")
list(TRANSFORM sim_variables REPLACE "^ *\"([A-Z_]+)\",$" "\\1")
if(NOT sim_variables)
  message(FATAL_ERROR "no simulator variables found in ${ravik_sim_config}")
endif()
set_property(GLOBAL PROPERTY RAVIK_SIM_VARIABLES ${sim_variables})
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ravik_sim_config})

function(ravik_add_test name)
  cmake_parse_arguments(PARSE_ARGV 1 T "NO_DRIVER"
    "TIMEOUT;WORKING_DIRECTORY;PASS_REGULAR_EXPRESSION;SKIP_RETURN_CODE" "SOURCES;LIBS;COMMAND;LABELS;ENV")
  if(T_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "ravik_add_test(${name}): unknown arguments ${T_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT T_SOURCES AND NOT T_COMMAND)
    message(FATAL_ERROR "ravik_add_test(${name}) needs SOURCES or COMMAND")
  endif()

  # Qt makes a runtime folder under the temporary folder when none is set: one in the build tree instead.
  set(runtime ${CMAKE_BINARY_DIR}/tests/runtime)
  file(MAKE_DIRECTORY ${runtime})
  file(CHMOD ${runtime} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  set(scratch ${CMAKE_BINARY_DIR}/tests/tmp)
  file(MAKE_DIRECTORY ${scratch})
  set(env "RAVIK_BUILD_DIR=${CMAKE_BINARY_DIR}" "RAVIK_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "XDG_RUNTIME_DIR=${runtime}"
    "TMPDIR=${scratch}")
  if(T_NO_DRIVER)
    list(PREPEND env "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/nonexistent")
  elseif(NOT T_ENV MATCHES "LD_LIBRARY_PATH=")
    list(PREPEND env "LD_LIBRARY_PATH=${CMAKE_BINARY_DIR}/sim")
  endif()
  list(APPEND env ${T_ENV})
  get_property(sim_variables GLOBAL PROPERTY RAVIK_SIM_VARIABLES)
  set(unset "")
  foreach(variable IN LISTS sim_variables)
    if(NOT "${T_ENV}" MATCHES "(^|;)${variable}=")
      list(APPEND unset ${variable})
    endif()
  endforeach()

  set(properties TIMEOUT 120)
  if(T_TIMEOUT)
    set(properties TIMEOUT ${T_TIMEOUT})
  endif()
  if(T_LABELS)
    string(JOIN "-" label ${T_LABELS})
    list(APPEND properties LABELS ${label})
  endif()
  if(DEFINED T_SKIP_RETURN_CODE)
    list(APPEND properties SKIP_RETURN_CODE ${T_SKIP_RETURN_CODE})
  endif()
  if(DEFINED T_PASS_REGULAR_EXPRESSION)
    list(APPEND properties PASS_REGULAR_EXPRESSION "${T_PASS_REGULAR_EXPRESSION}")
  endif()

  if(T_SOURCES)
    list(TRANSFORM unset PREPEND "--unset=" OUTPUT_VARIABLE unset_options)
    add_executable(${name} ${T_SOURCES})
    # On Windows a main of its own (tests/windows/test_main.cpp): no thread
    # left running when the process ends.
    set(test_main GTest::gtest_main)
    if(WIN32)
      set(test_main ravik_windows_test_main)
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest ${test_main} Threads::Threads)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    ravik_windows_posix_compat(${name})
    set(dir ${CMAKE_BINARY_DIR}/tests)
    if(WIN32 AND T_NO_DRIVER)
      set(dir ${CMAKE_BINARY_DIR}/tests/no-driver)
    endif()
    # Property values cannot carry lists through test discovery, so the
    # environment is set by running the program (and its listing) under
    # `cmake -E env`.
    set_target_properties(${name} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${dir}
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${unset_options};${env};${RAVIK_TEST_EMULATOR}")
    # The simulated driver is in place (beside the program, on Windows)
    # before the program is linked and listed.
    add_dependencies(${name} ravik_sim_driver)
  endif()

  if(T_COMMAND)
    set(where "")
    if(T_WORKING_DIRECTORY)
      set(where WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
    endif()
    add_test(NAME ${name} COMMAND ${T_COMMAND} ${where})
    list(TRANSFORM unset APPEND "=unset:" OUTPUT_VARIABLE unset_modifications)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${env}" ENVIRONMENT_MODIFICATION "${unset_modifications}"
      ${properties})
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
  endif()
endfunction()
