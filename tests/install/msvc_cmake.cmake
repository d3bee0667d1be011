# Windows builds: a host program built with CMake the MSVC way, clang-cl and
# lld-link, against the installed package through find_package(RAVDLL), run
# under Wine.
find_program(RAVIK_CLANG_CL NAMES clang-cl clang-cl-14)
find_program(RAVIK_LLD_LINK NAMES lld-link lld-link-14)
find_program(RAVIK_LLVM_LIB NAMES llvm-lib llvm-lib-14)
find_program(RAVIK_LLVM_MT NAMES llvm-mt llvm-mt-14)
if(NOT RAVIK_CLANG_CL OR NOT RAVIK_LLD_LINK OR NOT RAVIK_LLVM_LIB OR NOT RAVIK_LLVM_MT)
  message(STATUS "clang-cl, lld-link, llvm-lib or llvm-mt not found: the MSVC CMake host test is not built")
  return()
endif()
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  set(bits 32)
else()
  set(bits 64)
endif()
ravik_add_test(install_msvc_cmake_test
  COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
          -DSCRATCH=${CMAKE_BINARY_DIR}/tests/install-msvc-cmake -DBITS=${bits}
          -DCLANG_CL=${RAVIK_CLANG_CL} -DLLD_LINK=${RAVIK_LLD_LINK} -DLLVM_LIB=${RAVIK_LLVM_LIB}
          -DLLVM_MT=${RAVIK_LLVM_MT} -DLLVM_DLLTOOL=${RAVIK_LLVM_DLLTOOL}
          -DDRIVER=$<TARGET_FILE:ravik_sim_driver> "-DEMULATOR=${RAVIK_TEST_EMULATOR}"
          -P ${CMAKE_CURRENT_SOURCE_DIR}/check_msvc_cmake.cmake
  ENV RAVIK_SIM_DEVICES=1
  TIMEOUT 300)
