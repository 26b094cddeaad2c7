# SPDX-License-Identifier: MIT
# The Python and the R package on one table of cases (packages_agree.py),
# with the packages the host tests installed: the Python package's virtual
# environment and the R package's scratch library.
# Inputs: PYTHON_ENV, R_LIBRARY, RSCRIPT, SCRIPT, MISSING_EXIT.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
if(NOT EXISTS ${PYTHON_ENV}/bin/python OR NOT EXISTS ${R_LIBRARY}/tolvek)
  message("the installed packages are missing: run host_python and host_r_package first")
  cmake_language(EXIT ${MISSING_EXIT})
endif()
# From outside the tree, so that `import tolvek` finds the installed package.
run(${PYTHON_ENV}/bin/python ${SCRIPT} ${RSCRIPT} ${R_LIBRARY}
    WORKING_DIRECTORY ${PYTHON_ENV})
