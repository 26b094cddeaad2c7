# SPDX-License-Identifier: MIT
# run(<command> [args...]): runs a command from a CMake script and stops the
# script with the command line when it fails.
macro(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}")
  endif()
endmacro()
