# Release layout for Windows (cmake --install / cpack -G ZIP):
#   bin/      RAVDLL.dll, RavikLoader.exe, ravik-flash.exe, ravik-can.exe, ravik-devices.exe
#   include/  ravdll.h, ravdll_exports.h
#   lib/      libRAVDLL.dll.a (MinGW), RAVDLL.lib (MSVC), RAVDLL.def, CMake and pkg-config files
# RAVDLL itself, its header and the programs are installed by their own
# folders' rules. The simulated ftd2xx.dll is a test tool and is never
# packaged: the real driver comes with FTDI's driver package.
include_guard(GLOBAL)
if(NOT WIN32)
  return()
endif()

# The same import library serves MSVC's linker; the .def lists the export names.
install(FILES $<TARGET_LINKER_FILE:RAVDLL> DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RENAME RAVDLL.lib COMPONENT RAVDLL)
get_target_property(ravdll_def RAVDLL RAVDLL_DEF_FILE)
install(FILES ${ravdll_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT RAVDLL)

if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(ravik_arch win32)
else()
  set(ravik_arch win64)
endif()
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ravik)
set(CPACK_PACKAGE_VENDOR "RAVIK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ravik-${PROJECT_VERSION}-${ravik_arch})
set(CPACK_COMPONENTS_ALL RAVDLL Programs)
set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
