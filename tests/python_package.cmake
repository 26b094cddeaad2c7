# SPDX-License-Identifier: MIT
# Installs the Python package into a fresh virtual environment (system site
# packages: numpy, scipy, dask come from Debian) and runs its tests from a
# folder outside the source tree, so that `import tolvek` can only find the
# installed package. Inputs: PYTHON, SOURCE_DIR, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere)
run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
run(${WORK_DIR}/venv/bin/pip install --quiet --no-build-isolation ${SOURCE_DIR}/python)
# pip builds in the source folder; what it leaves there is ignored by git.
execute_process(COMMAND ${WORK_DIR}/venv/bin/python -m pytest -q -p no:cacheprovider
                        ${SOURCE_DIR}/python/tests
                WORKING_DIRECTORY ${WORK_DIR}/elsewhere RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "python package tests failed (${status})")
endif()
