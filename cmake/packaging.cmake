# Packages, from the same install rules as `cmake --install`:
# - Windows, cpack -G ZIP (scripts/test-windows.sh makes both):
#     bin/      RAVDLL.dll, RavikLoader.exe, ravik-flash.exe, ravik-can.exe, ravik-devices.exe
#     include/  ravdll.h, ravdll_exports.h
#     lib/      libRAVDLL.dll.a (MinGW), RAVDLL.lib (MSVC), RAVDLL.def, CMake and pkg-config files
#     README.txt
# - Linux, cpack -G DEB: one package "ravik" for Debian and Ubuntu with the
#   programs, libRAVDLL.so.1 and its development files, the Qt CAN bus
#   plugin, the python-can interface and the serial-port driver, under /usr.
# The simulated driver is a test tool and is never packaged: the real driver
# comes with FTDI's driver package.
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME ravik)
set(CPACK_PACKAGE_VENDOR "RAVIK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host software for the RAVIK USB CAN interface")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ravik_arch win32)
  else()
    set(ravik_arch win64)
  endif()
  # Beside the MinGW import library: MSVC's RAVDLL.lib and the .def.
  get_target_property(ravdll_def RAVDLL RAVDLL_DEF_FILE)
  get_target_property(ravdll_msvc_lib RAVDLL RAVDLL_MSVC_IMPORT_LIBRARY)
  install(FILES ${ravdll_msvc_lib} ${ravdll_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT RAVDLL)
  set(VERSION ${PROJECT_VERSION})
  set(ARCH ${ravik_arch})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${CMAKE_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT Programs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ravik-${PROJECT_VERSION}-${ravik_arch})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "RAVIK host software <ravik@localhost>")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_PACKAGE_DESCRIPTION
    "RavikLoader and ravik-flash write firmware into the RAVIK interface;\nRAVDLL (libRAVDLL.so.1) drives it as a CAN adapter, also from ravik-can,\nQt SerialBus (plugin ravikcan) and python-can (interface ravik).")
  # The libraries the programs and the plugin link (Qt, the C++ runtime)
  # found by dpkg-shlibdeps; what is only loaded at run time is listed here.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "python3-can")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "libqt6serialbus6-bin")
endif()
include(CPack)
