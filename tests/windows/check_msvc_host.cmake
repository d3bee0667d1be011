# cmake -DBUILD_DIR= -DSOURCE_DIR= -DSCRATCH= -DBITS=32|64 -DCLANG= -DLLD_LINK= -DLLVM_DLLTOOL=
#       -DDRIVER= -DEMULATOR= -P check_msvc_host.cmake
# Installs the release layout, then builds msvc_host.c the MSVC way against
# it: clang for the *-pc-windows-msvc target, lld-link with the installed
# RAVDLL.lib (/safeseh on 32-bit), no C runtime, kernel32 from its own
# import library. Runs it beside RAVDLL.dll and the simulated driver.
file(REMOVE_RECURSE ${SCRATCH})
set(prefix ${SCRATCH}/prefix)
set(run ${SCRATCH}/run)
file(MAKE_DIRECTORY ${run})

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)

foreach(component RAVDLL Development) # the DLL; the header and import libraries
  run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component ${component})
endforeach()

if(BITS EQUAL 32)
  set(target i686-pc-windows-msvc)
  set(link_flags /machine:x86 /safeseh)
  set(dlltool_flags -m i386 -k)
  file(COPY ${SOURCE_DIR}/kernel32.def DESTINATION ${SCRATCH})
else()
  set(target x86_64-pc-windows-msvc)
  set(link_flags /machine:x64)
  set(dlltool_flags -m i386:x86-64)
  # No decoration on 64-bit.
  file(READ ${SOURCE_DIR}/kernel32.def def)
  string(REGEX REPLACE "@[0-9]+" "" def "${def}")
  file(WRITE ${SCRATCH}/kernel32.def "${def}")
endif()
run(${LLVM_DLLTOOL} ${dlltool_flags} -d ${SCRATCH}/kernel32.def -l ${SCRATCH}/kernel32.lib)
run(${CLANG} --target=${target} -ffreestanding -O1 -Wall -Wextra -Werror -I${prefix}/include
    -c ${SOURCE_DIR}/msvc_host.c -o ${SCRATCH}/msvc_host.obj)
run(${LLD_LINK} /nologo /entry:mainCRTStartup /subsystem:console /nodefaultlib ${link_flags}
    /out:${run}/msvc_host.exe ${SCRATCH}/msvc_host.obj ${prefix}/lib/RAVDLL.lib ${SCRATCH}/kernel32.lib)
file(COPY ${prefix}/bin/RAVDLL.dll ${DRIVER} DESTINATION ${run})
run(${EMULATOR} ${run}/msvc_host.exe)
message(STATUS "${run_output}")
if(NOT run_output MATCHES "frame looped back")
  message(FATAL_ERROR "the MSVC-linked host's session did not complete")
endif()
file(REMOVE_RECURSE ${SCRATCH})
