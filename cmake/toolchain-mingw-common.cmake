# Shared part of the mingw-w64 toolchain files; RAVIK_MINGW_TRIPLE is set by the caller.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_VERSION 6.1)

# The posix thread variant: the win32 one has no std::thread in this GCC.
set(CMAKE_C_COMPILER ${RAVIK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RAVIK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RAVIK_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${RAVIK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Packages built for the target (GoogleTest) live under CMAKE_PREFIX_PATH.
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# libgcc, libstdc++ and winpthread linked in: each .dll/.exe needs only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Programs built here run under Wine (tests, test discovery), on the one
# Wine server that scripts/wine-prefix.sh keeps.
find_program(RAVIK_WINE wine)
if(RAVIK_WINE)
  get_filename_component(ravik_wine_run ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh ABSOLUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ravik_wine_run})
  set(RAVIK_TEST_EMULATOR ${ravik_wine_run} CACHE STRING "Runs the built test programs")
endif()
