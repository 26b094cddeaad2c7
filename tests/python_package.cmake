# SPDX-License-Identifier: MIT
# The Python package as a user gets it: its source distribution is built
# (which must write nothing into the source tree), a wheel is built from
# that sdist alone in an empty folder (pip install of an sdist does the
# same), checked to be tagged for this platform, installed into a fresh
# virtual environment (system site packages: numpy, scipy, dask come from
# Debian), and the tests the sdist carries run from a folder outside the
# source tree, so that `import tolvek` can only find the installed wheel.
# Inputs: PYTHON, SOURCE_DIR, WORK_DIR, GIT (optional).
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere ${WORK_DIR}/wheels ${WORK_DIR}/sdist ${WORK_DIR}/unpacked)

function(source_tree_status out)
  set(status "")
  if(GIT AND EXISTS ${SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --ignored -- python
                    OUTPUT_VARIABLE status COMMAND_ERROR_IS_FATAL ANY)
  endif()
  set(${out} "${status}" PARENT_SCOPE)
endfunction()

run(${PYTHON} -m venv --system-site-packages ${WORK_DIR}/venv)
source_tree_status(before)
run(${WORK_DIR}/venv/bin/python setup.py -q sdist --dist-dir ${WORK_DIR}/sdist
    WORKING_DIRECTORY ${SOURCE_DIR}/python)
source_tree_status(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "building the sdist changed the source tree:\n${after}")
endif()
file(GLOB sdists ${WORK_DIR}/sdist/tolvek-*.tar.gz)
list(LENGTH sdists count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one sdist, found: ${sdists}")
endif()

run(${WORK_DIR}/venv/bin/pip wheel --quiet --no-build-isolation --no-deps
    --wheel-dir ${WORK_DIR}/wheels ${sdists} WORKING_DIRECTORY ${WORK_DIR}/elsewhere)
execute_process(COMMAND ${PYTHON} -c
                        "import sysconfig; print(sysconfig.get_platform().replace('-', '_').replace('.', '_'))"
                OUTPUT_VARIABLE platform OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
file(GLOB wheels ${WORK_DIR}/wheels/*.whl)
list(LENGTH wheels count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one wheel, found: ${wheels}")
endif()
get_filename_component(wheel_name ${wheels} NAME)
if(NOT wheel_name MATCHES "^tolvek-[0-9.]+-py3-none-${platform}\\.whl$")
  message(FATAL_ERROR "${wheel_name} is not tagged py3-none-${platform}")
endif()

run(${WORK_DIR}/venv/bin/pip install --quiet --no-deps ${wheels})
run(${CMAKE_COMMAND} -E tar xzf ${sdists} WORKING_DIRECTORY ${WORK_DIR}/unpacked)
file(GLOB unpacked ${WORK_DIR}/unpacked/tolvek-*)
execute_process(COMMAND ${WORK_DIR}/venv/bin/python -m pytest -q -p no:cacheprovider
                        ${unpacked}/tests
                WORKING_DIRECTORY ${WORK_DIR}/elsewhere RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "python package tests failed (${status})")
endif()
