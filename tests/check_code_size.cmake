# SPDX-License-Identifier: MIT
# Checks that the code of the library's entry points, everything a call
# runs, stays within the budget each layer is tuned to: the straight-line
# row counts of each layer's Tuning (src/lanes/) are chosen to fit it.
# Inputs: LIBRARY, READELF (the target's binutils). Optimized builds only:
# without optimization the same source is several times larger.
set(code_budget 200000)  # bytes per library, both entry points together

execute_process(COMMAND ${READELF} --dyn-syms --wide ${LIBRARY} OUTPUT_VARIABLE dynsyms
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" lines "${dynsyms}")
set(total 0)
set(parts "")
foreach(line IN LISTS lines)
  # Num: Value Size Type Bind Vis Ndx Name (sizes from 100000 on are in hex)
  if(line MATCHES "^ *[0-9]+: +[0-9a-f]+ +(0x[0-9a-f]+|[0-9]+) +FUNC +[A-Z]+ +[A-Z]+ +([0-9]+) +(.+)$")
    math(EXPR size "${CMAKE_MATCH_1}")
    math(EXPR total "${total} + ${size}")
    list(APPEND parts "${CMAKE_MATCH_3} ${size}")
  endif()
endforeach()
if(total EQUAL 0)
  message(FATAL_ERROR "no defined functions in ${LIBRARY}")
endif()
list(JOIN parts ", " parts)
if(total GREATER code_budget)
  message(FATAL_ERROR "${LIBRARY}: ${total} bytes of code (${parts}), over the budget of "
                      "${code_budget}: shorten the straight-line rows of the layer's Tuning")
endif()
message(STATUS "${total} bytes of code (${parts}), budget ${code_budget}")
