# cmake -DHEADER=ravdll_exports.h -DMAP=ravdll.map -DDEF=RAVDLL.def -P export_lists.cmake
# Writes RAVDLL's linker export lists from the one list in ravdll_exports.h:
# the version script that keeps exactly these names global on ELF systems,
# and the module-definition file that ships with the Windows import library.
file(READ ${HEADER} text)
# One "X(name, result, (parameters))" per line.
string(REGEX MATCHALL "\n[ \t]*X\\([A-Za-z_][A-Za-z_0-9]*," entries "${text}")
set(names)
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^\n[ \t]*X\\(([A-Za-z_0-9]+),$" "\\1" name "${entry}")
  list(APPEND names ${name})
endforeach()
if(NOT names)
  message(FATAL_ERROR "${HEADER} lists no export")
endif()

set(map "{\n  global:\n")
set(def "LIBRARY RAVDLL.dll\nEXPORTS\n")
foreach(name IN LISTS names)
  string(APPEND map "    ${name};\n")
  string(APPEND def "    ${name}\n")
endforeach()
string(APPEND map "  local:\n    *;\n};\n")

file(WRITE ${MAP} "${map}")
file(WRITE ${DEF} "${def}")
