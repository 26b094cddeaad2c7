# SPDX-License-Identifier: MIT
# Builds the Python package's wheel, checks that it is tagged for this
# platform and that building wrote nothing into the source tree, installs it
# into a fresh virtual environment (system site packages: numpy, scipy, dask
# come from Debian) and runs the package's tests from a folder outside the
# source tree, so that `import tolvek` can only find the installed wheel.
# Inputs: PYTHON, SOURCE_DIR, WORK_DIR, GIT (optional).
include(${CMAKE_CURRENT_LIST_DIR}/run_checked.cmake)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/elsewhere ${WORK_DIR}/wheels)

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
run(${WORK_DIR}/venv/bin/pip wheel --quiet --no-build-isolation --no-deps
    --wheel-dir ${WORK_DIR}/wheels ${SOURCE_DIR}/python)
source_tree_status(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "building the wheel changed the source tree:\n${after}")
endif()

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
execute_process(COMMAND ${WORK_DIR}/venv/bin/python -m pytest -q -p no:cacheprovider
                        ${SOURCE_DIR}/python/tests
                WORKING_DIRECTORY ${WORK_DIR}/elsewhere RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "python package tests failed (${status})")
endif()
