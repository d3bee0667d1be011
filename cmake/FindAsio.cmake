# Standalone Asio (header-only; Debian's libasio-dev). Gives Asio::Asio.
# Asio is the same on every target, so a cross build takes the build host's
# copy, seen through a folder that holds only Asio: the cross compiler must
# not see the build host's other headers.
find_path(Asio_INCLUDE_DIR asio.hpp NO_CMAKE_FIND_ROOT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(Asio REQUIRED_VARS Asio_INCLUDE_DIR)
if(Asio_FOUND AND NOT TARGET Asio::Asio)
  set(asio_dir ${Asio_INCLUDE_DIR})
  if(CMAKE_CROSSCOMPILING)
    set(asio_dir ${CMAKE_BINARY_DIR}/asio-include)
    file(MAKE_DIRECTORY ${asio_dir})
    file(CREATE_LINK ${Asio_INCLUDE_DIR}/asio ${asio_dir}/asio SYMBOLIC)
    file(CREATE_LINK ${Asio_INCLUDE_DIR}/asio.hpp ${asio_dir}/asio.hpp SYMBOLIC)
  endif()
  add_library(Asio::Asio INTERFACE IMPORTED)
  set_target_properties(Asio::Asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES ${asio_dir}
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED")
endif()
