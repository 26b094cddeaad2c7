# SPDX-License-Identifier: MIT
# Checks the built shared library against the export list it was made from.
# Inputs: LIBRARY, HEADER, EXPORTS (list), DEF_FILE, READELF and OBJDUMP
# (the target's binutils), PROCESSOR (the target's CMAKE_SYSTEM_PROCESSOR),
# LAYER (the layer configure found the build to use).

set(failures "")
macro(fail message)
  string(APPEND failures "  ${message}\n")
endmacro()

list(SORT EXPORTS)

# Defined dynamic symbols: exactly the export list, functions, no versions.
execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY} OUTPUT_VARIABLE dynsyms
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${dynsyms}")
set(defined "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name (sizes from 100000 on are in hex)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +(0x[0-9a-f]+|[0-9]+) +([A-Z_]+) +([A-Z]+) +([A-Z]+) +([A-Z0-9]+) +(.+)$")
    set(type ${CMAKE_MATCH_2})
    set(ndx ${CMAKE_MATCH_5})
    set(name ${CMAKE_MATCH_6})
    # Some linkers (AArch64's) list section symbols in the dynamic table:
    # they name sections, not anything a host can look up.
    if(NOT ndx STREQUAL "UND" AND NOT type STREQUAL "SECTION")
      if(NOT type STREQUAL "FUNC")
        fail("defined symbol ${name} is ${type}, not a function")
      endif()
      if(name MATCHES "@")
        fail("symbol ${name} carries a version tag")
      endif()
      list(APPEND defined ${name})
    endif()
  endif()
endforeach()
list(SORT defined)
if(NOT defined STREQUAL EXPORTS)
  fail("defined dynamic symbols are '${defined}', expected '${EXPORTS}'")
endif()

# No version definitions, and nothing needed beyond the C runtime.
execute_process(COMMAND ${READELF} --dynamic --wide ${LIBRARY} OUTPUT_VARIABLE dynamic
                COMMAND_ERROR_IS_FATAL ANY)
if(dynamic MATCHES "VERDEF")
  fail("the library defines symbol versions")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]+\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  if(NOT entry MATCHES "\\[libc\\.so\\.[0-9]+\\]")
    fail("needs ${entry}")
  endif()
endforeach()

# The entry points are self-contained: no call or jump to another function.
# Direct branches are checked by the symbol objdump names as their target;
# indirect calls and tail calls by the target's own mnemonics.
if(PROCESSOR MATCHES "aarch64|arm64")
  # br is left out: a switch's jump table ends in one.
  set(call_pattern "[ \t](bl|blr)[ \t]")
  set(branch_pattern "[ \t]b[ \t][^\n]*<([^>+]+)")
elseif(PROCESSOR MATCHES "riscv")
  set(call_pattern "[ \t](call|tail|jalr[ \t]+ra|jal[ \t]+ra)[ \t,]")
  set(branch_pattern "[ \t](j|jal)[ \t][^\n]*<([^>+]+)")
elseif(PROCESSOR MATCHES "s390")
  set(call_pattern "[ \t](brasl|basr|bras)[ \t]")
  set(branch_pattern "[ \t](jg|brcl)[ \t][^\n]*<([^>+]+)")
else()
  set(call_pattern "[ \t]call")
  set(branch_pattern "[ \t]jmp[^\n]*<([^>+]+)")
endif()
execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${LIBRARY} OUTPUT_VARIABLE disassembly
                COMMAND_ERROR_IS_FATAL ANY)
foreach(name IN LISTS EXPORTS)
  # The function alone, up to the end its symbol gives: a linker may place
  # stubs of its own after it (the AArch64 linker's erratum 843419 veneers
  # begin with a branch over themselves).
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn --disassemble=${name} ${LIBRARY}
                  OUTPUT_VARIABLE function_disassembly COMMAND_ERROR_IS_FATAL ANY)
  string(FIND "${function_disassembly}" "<${name}>:\n" start)
  if(start EQUAL -1)
    fail("${name} not found in the disassembly")
    continue()
  endif()
  string(SUBSTRING "${function_disassembly}" ${start} -1 rest)
  string(FIND "${rest}" "\n\n" body_end)
  string(SUBSTRING "${rest}" 0 ${body_end} body)
  string(LENGTH "${body}" body_length)
  if(body_length LESS 200)
    fail("${name} is suspiciously short")
  endif()
  if(body MATCHES "${call_pattern}")
    fail("${name} calls another function: ${CMAKE_MATCH_0}")
  endif()
  string(REGEX MATCHALL "${branch_pattern}" branches "${body}")
  foreach(branch IN LISTS branches)
    string(REGEX MATCH "<([^>+]+)" _ "${branch}")
    if(NOT CMAKE_MATCH_1 STREQUAL name)
      fail("${name} jumps into another function: ${branch}")
    endif()
  endforeach()
endforeach()

# The layer configure found the build to use is the one in the file: its
# registers appear, and no wider ones.
set(expected_register "")
set(wider_register "")
if(LAYER STREQUAL "avx512")
  set(expected_register "%zmm")
elseif(LAYER STREQUAL "avx2")
  set(expected_register "%ymm")
  set(wider_register "%zmm")
elseif(LAYER STREQUAL "sse2")
  set(expected_register "%xmm")
  set(wider_register "%ymm")
elseif(LAYER STREQUAL "neon")
  set(expected_register "\\.4s")
elseif(NOT LAYER STREQUAL "portable")
  fail("no layer named (LAYER=${LAYER})")
endif()
if(expected_register AND NOT disassembly MATCHES "${expected_register}")
  fail("the ${LAYER} layer, but no ${expected_register} in the library")
endif()
if(wider_register AND disassembly MATCHES "${wider_register}")
  fail("the ${LAYER} layer, but the library uses ${wider_register}")
endif()

# The header declares exactly the exported functions.
file(READ ${HEADER} header)
string(REGEX MATCHALL "TOLVEK_API void ([a-z_]+)\\(" declarations "${header}")
set(declared "")
foreach(declaration IN LISTS declarations)
  string(REGEX REPLACE "TOLVEK_API void ([a-z_]+)\\(" "\\1" name "${declaration}")
  list(APPEND declared ${name})
endforeach()
list(SORT declared)
if(NOT declared STREQUAL EXPORTS)
  fail("header declares '${declared}', export list is '${EXPORTS}'")
endif()

# The module-definition file lists the same names with ordinals 1, 2, ...
if(DEF_FILE)
  file(STRINGS ${DEF_FILE} def_lines REGEX "@[0-9]+")
  set(def_names "")
  set(expected_ordinal 1)
  foreach(line IN LISTS def_lines)
    string(REGEX MATCH "([a-z_]+) @([0-9]+)" _ "${line}")
    list(APPEND def_names ${CMAKE_MATCH_1})
    if(NOT CMAKE_MATCH_2 EQUAL expected_ordinal)
      fail("${CMAKE_MATCH_1} has ordinal ${CMAKE_MATCH_2}, expected ${expected_ordinal}")
    endif()
    math(EXPR expected_ordinal "${expected_ordinal} + 1")
  endforeach()
  # Ordinals follow the names in ascending order.
  if(NOT def_names STREQUAL EXPORTS)
    fail("module-definition file exports '${def_names}' by ordinal, expected '${EXPORTS}'")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "library contract broken:\n${failures}")
endif()
message(STATUS "library contract holds: ${defined}")
