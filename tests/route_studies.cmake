# SPDX-License-Identifier: MIT
# The tests of the route studies in bench/ (docs/routes.md), which are not
# part of either package, against the packages the host tests installed:
# pytest on bench/tests with the Python package's virtual environment, or
# testthat on bench/tests with the R package's scratch library.
# Inputs: LANGUAGE (python or r), STUDY_TESTS, PYTHON_ENV or R_LIBRARY and
# RSCRIPT, MISSING_EXIT.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
if(LANGUAGE STREQUAL "python")
  if(NOT EXISTS ${PYTHON_ENV}/bin/python)
    message("the installed Python package is missing: run host_python first")
    cmake_language(EXIT ${MISSING_EXIT})
  endif()
  # From outside the tree, so that `import tolvek` finds the installed package.
  run(${PYTHON_ENV}/bin/python -m pytest -q -p no:cacheprovider ${STUDY_TESTS}
      WORKING_DIRECTORY ${PYTHON_ENV})
elseif(LANGUAGE STREQUAL "r")
  if(NOT EXISTS ${R_LIBRARY}/tolvek)
    message("the installed R package is missing: run host_r_package first")
    cmake_language(EXIT ${MISSING_EXIT})
  endif()
  # One -e a statement: CMake would split one argument at its semicolons.
  run(${RSCRIPT} -e ".libPaths(c('${R_LIBRARY}', .libPaths()))" -e "library(testthat)"
      -e "test_dir('${STUDY_TESTS}', stop_on_failure = TRUE)")
else()
  message(FATAL_ERROR "LANGUAGE must be python or r, not '${LANGUAGE}'")
endif()
