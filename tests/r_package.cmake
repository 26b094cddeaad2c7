# SPDX-License-Identifier: MIT
# Builds the R source package, installs it into a scratch library, runs its
# testthat suite against the installed copy, and runs R CMD check on the
# tarball, which must end with no ERROR and no WARNING.
# Inputs: BUILD_DIR, TARBALL, R, RSCRIPT, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/library ${WORK_DIR}/check)
run(${CMAKE_COMMAND} --build ${BUILD_DIR} --target tolvek_r)
# The package's four units compile side by side.
set(ENV{MAKEFLAGS} -j4)
run(${R} CMD INSTALL --library=${WORK_DIR}/library ${TARBALL})
get_filename_component(tests_dir ${CMAKE_CURRENT_LIST_DIR}/../r/tests/testthat ABSOLUTE)
run(${RSCRIPT} -e ".libPaths(c('${WORK_DIR}/library', .libPaths())); library(testthat); \
test_dir('${tests_dir}', package = 'tolvek', load_package = 'installed', stop_on_failure = TRUE)")
execute_process(COMMAND ${R} CMD check --no-manual ${TARBALL}
                WORKING_DIRECTORY ${WORK_DIR}/check RESULT_VARIABLE status
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
message("${output}")
if(NOT status EQUAL 0 OR output MATCHES "(WARNING|ERROR)")
  message(FATAL_ERROR "R CMD check reported a WARNING or an ERROR (status ${status})")
endif()
