# cmake -DBUILD_DIR= -DHOST_SOURCE= -DTOOLCHAIN= -DDRIVER= -DEMULATOR= -DSCRATCH= -P check_package.cmake
# Installs the release layout into a scratch prefix, checks its files, then
# builds the C host program against it with find_package (through the import
# library) and runs it next to the installed RAVDLL.dll and the simulated driver.
cmake_policy(SET CMP0057 NEW)
file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
file(GLOB_RECURSE installed RELATIVE ${prefix} ${prefix}/*)
foreach(file bin/RAVDLL.dll bin/ravik-flash.exe bin/ravik-can.exe include/ravdll.h
        lib/libRAVDLL.dll.a lib/RAVDLL.lib lib/RAVDLL.def lib/cmake/RAVDLL/RAVDLLConfig.cmake)
  if(NOT file IN_LIST installed)
    message(FATAL_ERROR "${file} is not installed; installed:\n${installed}")
  endif()
endforeach()
foreach(file IN LISTS installed)
  if(file MATCHES "ftd2xx")
    message(FATAL_ERROR "the simulated driver must not be shipped: ${file}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${HOST_SOURCE} -B ${SCRATCH}/host -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Release)
run(${CMAKE_COMMAND} --build ${SCRATCH}/host)
file(COPY ${prefix}/bin/RAVDLL.dll ${DRIVER} DESTINATION ${SCRATCH}/host)
run(${EMULATOR} ${SCRATCH}/host/host_cmake.exe)
message(STATUS "${run_output}")
if(NOT run_output MATCHES "frame looped back")
  message(FATAL_ERROR "the host program's session did not complete")
endif()
