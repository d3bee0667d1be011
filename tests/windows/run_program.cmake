# cmake -DPROGRAM= -DARGS="a;b" -DEXIT= -DOUTPUT=regex [-DEMULATOR=wine] -P run_program.cmake
# Runs a Windows program as a user would and checks its exit status and its
# output (stdout and stderr together).
execute_process(COMMAND ${EMULATOR} ${PROGRAM} ${ARGS}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out TIMEOUT 50)
string(REPLACE "\r" "" out "${out}")
message("${out}")
if(NOT status STREQUAL EXIT)
  message(FATAL_ERROR "exit status ${status}, expected ${EXIT}")
endif()
if(NOT out MATCHES "${OUTPUT}")
  message(FATAL_ERROR "output does not match: ${OUTPUT}")
endif()
