# SPDX-License-Identifier: MIT
# Builds the R source package, installs it into a scratch library, runs its
# testthat suite against the installed copy, and runs R CMD check on the
# tarball as CRAN would, which must end with no ERROR, no WARNING and no
# NOTE of the package's own.
# Inputs: BUILD_DIR, TARBALL, R, RSCRIPT, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/library ${WORK_DIR}/check)
run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target tolvek_r)
# The package's four units compile side by side.
set(ENV{MAKEFLAGS} -j4)
run(${R} CMD INSTALL --library=${WORK_DIR}/library ${TARBALL})
get_filename_component(tests_dir ${CMAKE_CURRENT_LIST_DIR}/../r/tests/testthat ABSOLUTE)
# One -e a statement: CMake splits an argument at its semicolons, and
# Rscript takes what follows the first -e's expression as arguments.
run(${RSCRIPT} -e ".libPaths(c('${WORK_DIR}/library', .libPaths()))" -e "library(testthat)"
    -e "test_dir('${tests_dir}', package = 'tolvek', load_package = 'installed', stop_on_failure = TRUE)")
# As CRAN checks a submission, without the remote look-ups this machine
# cannot make. A NOTE is a failure too, but for the ones that are not the
# package's own: the installed size, a new submission, and the time-stamp
# check that needs the network.
set(ENV{_R_CHECK_CRAN_INCOMING_REMOTE_} FALSE)
execute_process(COMMAND ${R} CMD check --as-cran --no-manual ${TARBALL}
                WORKING_DIRECTORY ${WORK_DIR}/check RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR output MATCHES "(WARNING|ERROR)")
  message(FATAL_ERROR "R CMD check reported a WARNING or an ERROR (status ${status})")
endif()
string(REGEX MATCHALL "\\* checking [^\n]* \\.\\.\\. NOTE" notes "${output}")
foreach(note IN LISTS notes)
  if(NOT note MATCHES "installed package size|future file timestamps|CRAN incoming feasibility")
    message(FATAL_ERROR "R CMD check --as-cran: ${note}")
  endif()
endforeach()
