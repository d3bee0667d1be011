# cmake -DBUILD_DIR= -DSOURCE_DIR= -DSCRATCH= -DBITS=32|64 -DCLANG_CL= -DLLD_LINK= -DLLVM_LIB=
#       -DLLVM_MT= -DLLVM_DLLTOOL= -DDRIVER= -DEMULATOR= -P check_msvc_cmake.cmake
# Installs the release layout, then configures msvc_cmake/ against it with a
# clang-cl toolchain (MSVC's command line, lld-link, /SAFESEH on 32-bit),
# builds tests/windows/msvc_host.c with it and runs the program beside
# RAVDLL.dll and the simulated driver. Without MSVC's headers and libraries
# the program has its own entry point and kernel32 declarations, and
# kernel32.lib is made from tests/windows/kernel32.def.
file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
set(run ${SCRATCH}/run)
file(MAKE_DIRECTORY ${run})
include(${SOURCE_DIR}/tests/windows/run_step.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

if(BITS EQUAL 32)
  set(target i686-pc-windows-msvc)
  set(processor x86)
  set(link_flags "/safeseh")
  set(dlltool_flags -m i386 -k)
  file(COPY ${SOURCE_DIR}/tests/windows/kernel32.def DESTINATION ${SCRATCH})
else()
  set(target x86_64-pc-windows-msvc)
  set(processor AMD64)
  set(link_flags "")
  set(dlltool_flags -m i386:x86-64)
  file(READ ${SOURCE_DIR}/tests/windows/kernel32.def def)
  string(REGEX REPLACE "@[0-9]+" "" def "${def}")
  file(WRITE ${SCRATCH}/kernel32.def "${def}")
endif()
run(${LLVM_DLLTOOL} ${dlltool_flags} -d ${SCRATCH}/kernel32.def -l ${SCRATCH}/kernel32.lib)

file(WRITE ${SCRATCH}/toolchain.cmake "
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_C_COMPILER \"${CLANG_CL}\")
set(CMAKE_C_COMPILER_TARGET ${target})
set(CMAKE_LINKER \"${LLD_LINK}\")
set(CMAKE_AR \"${LLVM_LIB}\")
set(CMAKE_MT \"${LLVM_MT}\")
# No C runtime to link the compiler checks against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_FLAGS_INIT \"/GS- /Zl /clang:-ffreestanding\")
set(CMAKE_EXE_LINKER_FLAGS_INIT \"/nodefaultlib /entry:mainCRTStartup /manifest:no ${link_flags}\")
set(CMAKE_FIND_ROOT_PATH \"${prefix}\")
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
")
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/msvc_cmake -B ${SCRATCH}/build
    -DCMAKE_TOOLCHAIN_FILE=${SCRATCH}/toolchain.cmake -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_STANDARD_LIBRARIES=${SCRATCH}/kernel32.lib
    -DHOST_SOURCE=${SOURCE_DIR}/tests/windows/msvc_host.c)
file(READ ${SCRATCH}/build/linked-library.txt linked)
if(NOT linked STREQUAL "${prefix}/lib/RAVDLL.lib")
  message(FATAL_ERROR "find_package(RAVDLL) gave an MSVC toolchain ${linked}, not ${prefix}/lib/RAVDLL.lib")
endif()
run(${CMAKE_COMMAND} --build ${SCRATCH}/build)
file(COPY ${SCRATCH}/build/msvc_host.exe ${prefix}/bin/RAVDLL.dll ${DRIVER} DESTINATION ${run})
run(${EMULATOR} ${run}/msvc_host.exe)
message(STATUS "${run_output}")
if(NOT run_output MATCHES "frame looped back")
  message(FATAL_ERROR "the host built with CMake and clang-cl did not complete its session")
endif()
file(REMOVE_RECURSE ${SCRATCH})
