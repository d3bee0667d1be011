# Packages, from the same install rules as `cmake --install`:
# - Windows, cpack -G ZIP (scripts/test-windows.sh makes both):
#     bin/      RAVDLL.dll, RavikLoader.exe, ravik-flash.exe, ravik-can.exe, ravik-devices.exe
#     include/  ravdll.h, ravdll_exports.h
#     lib/      libRAVDLL.dll.a (MinGW), RAVDLL.lib (MSVC), RAVDLL.def, CMake and pkg-config files
#     README.txt
# - Linux, cpack -G DEB: Debian packages for Debian 12 and Ubuntu, under
#   /usr, one for each install component:
#     RAVDLL        libravdll1            libRAVDLL.so.1, beside it ravik/libravik_can_receive.so
#                                         (the python-can interface's receive library)
#     Development   libravdll-dev         ravdll.h, the libRAVDLL.so link, CMake package, ravdll.pc
#     Programs      ravik-tools           ravik-flash, ravik-can, ravik-devices, ravik-sim, the
#                                         serial-port driver, the udev rule, manual pages
#     LoaderWindow  ravik-loader          RavikLoader (Qt Widgets)
#     qtcanbus      qt6-serialbus-plugin-ravikcan   the Qt CAN bus plugin
#     python        python3-ravik-can     the python-can interface
#   so that a host program using RAVDLL pulls in no Qt.
# The simulated driver is a test tool and is never packaged: the real driver
# comes with FTDI's driver package.
include_guard(GLOBAL)

set(CPACK_PACKAGE_NAME ravik)
set(CPACK_PACKAGE_VENDOR "RAVIK")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)

if(WIN32)
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host software for the RAVIK USB CAN interface")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(ravik_arch win32)
  else()
    set(ravik_arch win64)
  endif()
  # Beside the MinGW import library: MSVC's RAVDLL.lib and the .def.
  get_target_property(ravdll_def RAVDLL RAVDLL_DEF_FILE)
  get_target_property(ravdll_msvc_lib RAVDLL RAVDLL_MSVC_IMPORT_LIBRARY)
  install(FILES ${ravdll_msvc_lib} ${ravdll_def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  set(VERSION ${PROJECT_VERSION})
  set(ARCH ${ravik_arch})
  configure_file(${PROJECT_SOURCE_DIR}/packaging/README-windows.txt ${CMAKE_BINARY_DIR}/README.txt
    @ONLY NEWLINE_STYLE CRLF)
  install(FILES ${CMAKE_BINARY_DIR}/README.txt DESTINATION . COMPONENT Programs)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ravik-${PROJECT_VERSION}-${ravik_arch})
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
  return()
endif()

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(packaging_out ${CMAKE_BINARY_DIR}/packaging)

# Manual pages, compressed as Debian keeps them (gzip -9n: no name, no time).
find_program(RAVIK_GZIP gzip REQUIRED)
set(man_pages ravik-flash ravik-can ravik-devices)
if(TARGET ravik-sim)
  list(APPEND man_pages ravik-sim)
endif()
if(TARGET RavikLoader)
  list(APPEND man_pages RavikLoader)
endif()
set(man_outputs "")
foreach(page IN LISTS man_pages)
  set(out ${packaging_out}/man/${page}.1.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packaging_out}/man
    COMMAND ${RAVIK_GZIP} -9n -c ${packaging}/man/${page}.1 > ${out}
    DEPENDS ${packaging}/man/${page}.1
    VERBATIM)
  list(APPEND man_outputs ${out})
  set(component Programs)
  if(page STREQUAL "RavikLoader")
    set(component LoaderWindow)
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
endforeach()
set(changelog ${packaging_out}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND ${RAVIK_GZIP} -9n -c ${packaging}/debian/changelog > ${changelog}
  DEPENDS ${packaging}/debian/changelog
  VERBATIM)
add_custom_target(ravik_packaging_files ALL DEPENDS ${man_outputs} ${changelog})

# The udev rule that lets dialout set the chip's latency timer and event
# character (docs/linux-serial.md).
install(FILES ${packaging}/udev/60-ravik-ftdi.rules DESTINATION lib/udev/rules.d COMPONENT Programs)

# The packages: name, section, what each depends on beyond what
# dpkg-shlibdeps finds in the binaries (RAVDLL is loaded at run time, never
# linked), what it suggests, and its description (no semicolons: a row is
# a CMake list).
set(version ${PROJECT_VERSION})
set(lib_package libravdll1)
set(deb_rows
  "RAVDLL|${lib_package}|libs||ravik-tools|RAVIK USB CAN interface library\nRAVDLL drives the RAVIK USB CAN interface as a CAN adapter: connecting,\nbit rate, line and status, sending and receiving frames, through the\ninterface's FTDI chip and a D2XX driver library. Beside it, the receive\nlibrary that the python-can interface takes frames from in batches."
  "Development|libravdll-dev|libdevel|${lib_package} (= ${version})||RAVIK USB CAN interface library: development files\nThe C header ravdll.h, the libRAVDLL.so link, the CMake package\n(find_package(RAVDLL)) and the pkg-config file ravdll.pc for building host\nprograms against RAVDLL."
  "Programs|ravik-tools|electronics|${lib_package} (= ${version})||command-line programs for the RAVIK USB CAN interface\nravik-flash writes a firmware into the interface. ravik-can sends and dumps\nCAN frames in the manner of can-utils, serves them as socketcand does and\njoins the interface to a SocketCAN interface, also as a systemd service.\nravik-devices lists the interfaces. Also the serial-port driver for the\nkernel's ftdi_sio ports, its udev rule and the simulated interface ravik-sim."
  "LoaderWindow|ravik-loader|electronics|||window for writing firmware into the RAVIK USB CAN interface\nRavikLoader writes an Intel HEX firmware into the interface through its\nbootloader, with the progress and the outcome shown in a Qt window."
  "qtcanbus|qt6-serialbus-plugin-ravikcan|libs|${lib_package} (= ${version})|libqt6serialbus6-bin|Qt CAN bus plugin for the RAVIK USB CAN interface\nThe plugin ravikcan lets Qt SerialBus programs, canbusutil among them,\nuse the interface: its devices are named ravik0, ravik1 and so on."
  "python|python3-ravik-can|python|python3, python3-can, ${lib_package} (>= ${version})||python-can interface for the RAVIK USB CAN interface\nThe module ravik_can registers the python-can interface ravik:\npython-can's programs and can.Bus take it by that name.")
set(CPACK_COMPONENTS_ALL "")
foreach(row IN LISTS deb_rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 component)
  list(GET fields 1 name)
  list(GET fields 2 section)
  list(GET fields 3 depends)
  list(GET fields 4 suggests)
  list(GET fields 5 description)
  if((component STREQUAL "LoaderWindow" AND NOT TARGET RavikLoader)
     OR (component STREQUAL "qtcanbus" AND NOT TARGET qtravikcanbus))
    continue()
  endif()
  string(TOUPPER ${component} up)
  list(APPEND CPACK_COMPONENTS_ALL ${component})
  set(CPACK_DEBIAN_${up}_PACKAGE_NAME ${name})
  set(CPACK_DEBIAN_${up}_PACKAGE_SECTION ${section})
  set(CPACK_DEBIAN_${up}_PACKAGE_DEPENDS "${depends}")
  set(CPACK_DEBIAN_${up}_PACKAGE_SUGGESTS "${suggests}")
  set(CPACK_DEBIAN_${up}_DESCRIPTION "${description}")
  # Each package's copyright file and changelog, only in the packages.
  install(FILES ${packaging}/debian/copyright ${changelog}
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${name} COMPONENT ${component} EXCLUDE_FROM_ALL)
endforeach()
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)

# The library's run-time links are made by dpkg's ldconfig trigger. CPack
# writes postinst and postrm scripts calling ldconfig unless the package
# names scripts of its own: naming ones that do not exist leaves it none.
set(CPACK_DEBIAN_RAVDLL_PACKAGE_CONTROL_EXTRA
  ${packaging}/debian/triggers ${packaging_out}/no-scripts/postinst ${packaging_out}/no-scripts/postrm)
# Python's byte code is not in the module's file list.
configure_file(${packaging}/debian/python-prerm.in ${packaging_out}/python/prerm @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA ${packaging_out}/python/prerm)

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
# Installed with DESTDIR, so that the install rules see the prefix /usr.
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SOURCE ravik)
set(RAVIK_DEB_MAINTAINER "RAVIK host software <host-software@ravik.example>" CACHE STRING
  "Maintainer field of the Debian packages")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${RAVIK_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The same package from the same commit: file times are the last commit's
# unless SOURCE_DATE_EPOCH is set,
find_package(Git QUIET)
configure_file(${packaging}/cpack-options.cmake.in ${packaging_out}/cpack-options.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${packaging_out}/cpack-options.cmake)
# and the same bytes under any umask.
configure_file(${packaging}/cpack-post-build.cmake.in ${packaging_out}/cpack-post-build.cmake @ONLY)
set(CPACK_POST_BUILD_SCRIPTS ${packaging_out}/cpack-post-build.cmake)
include(CPack)
