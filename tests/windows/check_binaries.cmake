# cmake -DOBJDUMP=... -DRAVDLL=... -DFILES="a;b" -P check_binaries.cmake
# RAVDLL.dll exports exactly the listed undecorated names (the eleven flat
# exports and the calls on link handles), and every shipped
# .dll/.exe imports only system DLLs (the GCC runtime is linked in).
cmake_policy(SET CMP0057 NEW)
set(expected Construct_Commdev Get_name_device Get_number_connected_device Register_error_event
  Register_resive_event Select_line Send_CAN Set_BR Set_line_status Start_Commdev Stop_Commdev
  Ravdll_list_interfaces Ravdll_get_interface Ravdll_choose_interface Ravdll_open_link Ravdll_close_link
  Ravdll_send_frame Ravdll_set_bit_rate Ravdll_select_line Ravdll_set_line_status Ravdll_wait_sent
  Ravdll_status_text)
list(SORT expected)

function(pe_dump file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

pe_dump(${RAVDLL} text)
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table\n([^\n]+\n)+" table "${text}")
string(REGEX MATCHALL "\\[ *[0-9]+\\] [^\n]+" rows "${table}")
set(names)
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\\[ *[0-9]+\\] " "" name "${row}")
  list(APPEND names "${name}")
endforeach()
list(SORT names)
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "RAVDLL.dll exports\n  ${names}\nexpected exactly\n  ${expected}")
endif()
message(STATUS "RAVDLL.dll exports the listed names")

set(allowed KERNEL32.dll msvcrt.dll USER32.dll GDI32.dll COMCTL32.dll COMDLG32.dll WINMM.dll
  ADVAPI32.dll SHELL32.dll ole32.dll
  WS2_32.dll MSWSOCK.dll) # Winsock: ravik-can serve
string(TOLOWER "${allowed}" allowed)
foreach(file IN LISTS FILES)
  pe_dump(${file} text)
  string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${text}")
  foreach(import IN LISTS imports)
    string(SUBSTRING "${import}" 10 -1 dll)
    string(TOLOWER "${dll}" dll)
    if(NOT dll IN_LIST allowed)
      message(FATAL_ERROR "${file} needs ${dll}, which is not a system DLL")
    endif()
  endforeach()
endforeach()
list(LENGTH FILES count)
message(STATUS "${count} programs and libraries need only system DLLs")
