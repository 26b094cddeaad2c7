# SPDX-License-Identifier: MIT
# Reads back the built DLL: its export directory (module name, ordinal base,
# the names at ordinals 1 and 2 and nothing else), its imports (system DLLs
# only) and the absence of timestamps. Inputs: DLL, OBJDUMP, EXPORTS.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()
# A function, not a macro: macro arguments would be re-parsed and lose the
# regex escapes.
function(expect_match regex what)
  if(NOT headers MATCHES "${regex}")
    set(failures "${failures}  ${what}\n" PARENT_SCOPE)
  endif()
endfunction()

list(SORT EXPORTS)
list(LENGTH EXPORTS export_count)

expect_match("\nName[ \t]+[0-9a-f]+ tolvek\\.dll\n" "export directory name is not tolvek.dll")
expect_match("\nOrdinal Base[ \t]+1\n" "ordinal base is not 1")
expect_match("\n[ \t]*Export Address Table[ \t]+0*${export_count}\n"
             "export address table does not hold ${export_count} entries")
expect_match("\n[ \t]*\\[Name Pointer/Ordinal\\] Table[ \t]+0*${export_count}\n"
             "name pointer table does not hold ${export_count} entries")

# The address table has one entry per export ("[   0] +base[   1] 1370 ..."),
# and the name table maps each name, in ascending order, to its ordinal
# index ("[   0] distfun_" under "[Ordinal/Name Pointer] Table").
string(REGEX MATCHALL "\\[ *[0-9]+\\] \\+base\\[ *[0-9]+\\]" addresses "${headers}")
list(LENGTH addresses address_count)
if(NOT address_count EQUAL export_count)
  fail("${address_count} entries in the export address table, expected ${export_count}")
endif()
string(FIND "${headers}" "[Ordinal/Name Pointer] Table\n" table_start)
if(table_start EQUAL -1)
  fail("no name table")
else()
  string(SUBSTRING "${headers}" ${table_start} -1 table)
  string(FIND "${table}" "\n\n" table_end)
  string(SUBSTRING "${table}" 0 ${table_end} table)
  string(REGEX MATCHALL "\\[ *[0-9]+\\] [A-Za-z_0-9]+" entries "${table}")
  set(names "")
  set(position 0)
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "\\[ *([0-9]+)\\] ([A-Za-z_0-9]+)" _ "${entry}")
    math(EXPR ordinal "${CMAKE_MATCH_1} + 1")
    math(EXPR expected_ordinal "${position} + 1")
    if(NOT ordinal EQUAL expected_ordinal)
      fail("${CMAKE_MATCH_2} has ordinal ${ordinal}, expected ${expected_ordinal}")
    endif()
    list(APPEND names ${CMAKE_MATCH_2})
    math(EXPR position "${position} + 1")
  endforeach()
  if(NOT names STREQUAL EXPORTS)
    fail("exported names are '${names}', expected '${EXPORTS}'")
  endif()
endif()

# Only KERNEL32 and the C runtime may be imported.
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32\\.dll|msvcrt\\.dll|ucrtbase\\.dll|api-ms-win-crt-[a-z0-9-]+\\.dll)$")
    fail("imports ${dll}")
  endif()
endforeach()
if(NOT imports)
  fail("no import table found")
endif()

# Reproducible image: no link timestamp in the file header or the export
# directory.
expect_match("\nTime/Date[ \t]+Thu Jan +1 00:00:00 1970\n|\nTime/Date[ \t]+0+\n"
             "the file header carries a timestamp")
expect_match("\nTime/Date stamp[ \t]+0\n" "the export directory carries a timestamp")

if(failures)
  message(FATAL_ERROR "tolvek.dll contract broken:\n${failures}\nobjdump -p said:\n${headers}")
endif()
message(STATUS "tolvek.dll exports ${names} at ordinals 1..${export_count}; imports ${imports}")
