# Where and how things are installed.
# - On Debian and its derivatives the libraries go into lib/<multiarch>, as
#   Debian's own do, under every prefix: /usr/local/lib/<multiarch> is on
#   the loader's and pkg-config's paths there too.
# - Folders are made 0755 whatever the umask (ravik_install_folder_modes).
# - An install rule without a component belongs to Programs.
# - Installs are stripped unless RAVIK_INSTALL_STRIP is OFF: no debug
#   information, so no build paths.
# - Installed programs and plugins find the project's libraries in the same
#   prefix, wherever it is: a RUNPATH relative to their own place ($ORIGIN).
# - Files that name installed paths are written at install, for the prefix
#   given then (ravik_install_configured).
include_guard(GLOBAL)

if(NOT DEFINED CMAKE_INSTALL_LIBDIR AND NOT CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE
   AND EXISTS /etc/debian_version)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries (lib)")
endif()
include(GNUInstallDirs)
# The serial-port driver's folder, under every prefix: the one the
# documentation gives.
set(RAVIK_INSTALL_SERIALDIR lib/ravik/serial)

# What names no component goes with the command-line programs.
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Programs)

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# ravik_install_folder_modes(): the last install rule. The folders an install
# makes are asked 0755, but the system takes the umask off (0700 under umask
# 077): every folder from the prefix down to an installed file is given read
# and search for all, as the files have. Bits are only added.
function(ravik_install_folder_modes)
  if(WIN32)
    return()
  endif()
  install(CODE [[
cmake_policy(PUSH)
cmake_policy(VERSION 3.25)
set(ravik_top "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(LENGTH "${ravik_top}" ravik_top_length)
set(ravik_folders "")
foreach(ravik_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(FIND "${ravik_file}" "$ENV{DESTDIR}" ravik_at)
  if(NOT "$ENV{DESTDIR}" STREQUAL "" AND NOT ravik_at EQUAL 0)
    set(ravik_file "$ENV{DESTDIR}${ravik_file}")
  endif()
  get_filename_component(ravik_dir "${ravik_file}" DIRECTORY)
  # Up from the file's folder to the prefix, stopping at one already seen.
  while(TRUE)
    string(FIND "${ravik_dir}/" "${ravik_top}/" ravik_at)
    if(NOT ravik_at EQUAL 0 OR ravik_dir IN_LIST ravik_folders)
      break()
    endif()
    list(APPEND ravik_folders "${ravik_dir}")
    string(LENGTH "${ravik_dir}" ravik_length)
    if(ravik_length LESS_EQUAL ravik_top_length)
      break()
    endif()
    get_filename_component(ravik_dir "${ravik_dir}" DIRECTORY)
  endwhile()
endforeach()
if(ravik_folders)
  execute_process(COMMAND chmod go+rx ${ravik_folders} RESULT_VARIABLE ravik_failed)
  if(ravik_failed)
    message(FATAL_ERROR "cannot open the installed folders to all")
  endif()
endif()
cmake_policy(POP)
]] ALL_COMPONENTS)
endfunction()

option(RAVIK_INSTALL_STRIP "Strip the installed programs and libraries" ON)
if(RAVIK_INSTALL_STRIP)
  # Before every other install rule, so that each of them sees it.
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()"
    ALL_COMPONENTS)
endif()

# ravik_runpath_to_libdir(<target> <install dir relative to the prefix>)
# The same RUNPATH in the build tree: a build RUNPATH that CMake rewrites at
# install gets padded with empty entries, which the loader takes as the
# current folder.
function(ravik_runpath_to_libdir target dir)
  if(WIN32 OR APPLE)
    return()
  endif()
  file(RELATIVE_PATH up /prefix/${dir} /prefix/${CMAKE_INSTALL_LIBDIR})
  string(REGEX REPLACE "/$" "" up "${up}")
  if(up STREQUAL "")
    set(up ".")
  endif()
  set_target_properties(${target} PROPERTIES
    INSTALL_RPATH "\$ORIGIN/${up}"
    BUILD_WITH_INSTALL_RPATH ON)
endfunction()

# ravik_install_configured(<template> <destination> <component> [VARIABLES <name>...])
# Installs <template> (name.in gives name) into <destination> under the
# prefix, configured (@ONLY) at install: RAVIK_INSTALL_PREFIX is the prefix
# given then (cmake --install --prefix, /usr in the packages), and each of
# VARIABLES has its value from the configuration.
function(ravik_install_configured template destination component)
  cmake_parse_arguments(PARSE_ARGV 3 C "" "" "VARIABLES")
  get_filename_component(template ${template} ABSOLUTE)
  get_filename_component(name ${template} NAME)
  string(REGEX REPLACE "\\.in$" "" name "${name}")
  set(code "")
  foreach(variable IN LISTS C_VARIABLES)
    string(APPEND code "set(${variable} \"${${variable}}\")\n")
  endforeach()
  # A folder for each prefix: installs into two prefixes may run at once.
  string(APPEND code "
set(RAVIK_INSTALL_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
string(MD5 ravik_folder \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
set(ravik_folder \"${CMAKE_CURRENT_BINARY_DIR}/install-\${ravik_folder}\")
configure_file(\"${template}\" \"\${ravik_folder}/${name}\" @ONLY)
file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE FILES \"\${ravik_folder}/${name}\")
file(REMOVE_RECURSE \"\${ravik_folder}\")
")
  install(CODE "${code}" COMPONENT ${component})
endfunction()
