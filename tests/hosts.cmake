# SPDX-License-Identifier: MIT
# Host checks: each language calls the built library its own way. A host
# whose tool is missing is reported as skipped, or as failed when
# TOLVEK_REQUIRE_HOSTS is on (as in CI). The example hosts (C, Fortran) are
# there when the examples are built; the packages, the install and the
# Windows build always.
set(missing_tool_exit 77)
if(TOLVEK_REQUIRE_HOSTS)
  set(missing_tool_exit 1)
endif()

function(tolvek_host_test name available what_is_missing)
  if(available)
    add_test(NAME host_${name} COMMAND ${ARGN})
  else()
    add_test(NAME host_${name}
             COMMAND sh -c "echo '${what_is_missing} not found'; exit ${missing_tool_exit}")
  endif()
  set_tests_properties(host_${name} PROPERTIES LABELS host SKIP_RETURN_CODE 77)
endfunction()

if(TOLVEK_BUILD_EXAMPLES)
  # Named by target, so that a cross build runs them through its emulator.
  tolvek_host_test(c ON "" tolvek_example_c $<TARGET_FILE:tolvek>)
  # Feature blocks on several threads must give the one-thread result.
  tolvek_host_test(c_threads ON "" tolvek_example_threads 300 37 8)
endif()

# A cross build has no target Fortran, R or Python, nothing to install into
# and no Windows toolchain of its own: the C hosts are its hosts.
if(CMAKE_CROSSCOMPILING)
  return()
endif()

if(TARGET tolvek_example_fortran)
  tolvek_host_test(fortran ON "" $<TARGET_FILE:tolvek_example_fortran>)
elseif(TOLVEK_BUILD_EXAMPLES)
  tolvek_host_test(fortran OFF "a Fortran compiler")
endif()

find_program(RSCRIPT Rscript)
tolvek_host_test(r "${RSCRIPT}" "Rscript" ${RSCRIPT} ${PROJECT_SOURCE_DIR}/examples/r/host.R
                 $<TARGET_FILE:tolvek>)

# The R package: tarball, install, testthat, R CMD check.
set(r_package_ready OFF)
if(RSCRIPT AND R_EXECUTABLE)
  execute_process(COMMAND ${RSCRIPT} -e "library(testthat)" RESULT_VARIABLE testthat_probe
                  OUTPUT_QUIET ERROR_QUIET)
  if(testthat_probe EQUAL 0)
    set(r_package_ready ON)
  endif()
endif()
tolvek_host_test(r_package "${r_package_ready}" "R with testthat (r-base-core, r-cran-testthat)"
                 ${CMAKE_COMMAND} -DBUILD_DIR=${PROJECT_BINARY_DIR} -DTARBALL=${TOLVEK_R_TARBALL}
                 -DR=${R_EXECUTABLE} -DRSCRIPT=${RSCRIPT}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/r_package
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/r_package.cmake)
set_tests_properties(host_r_package PROPERTIES LABELS "host;r" TIMEOUT 900)

# The Python package, built as a wheel, installed into a fresh virtual
# environment and tested from outside the tree. Debian's numpy, scipy, dask and pytest live under
# the system interpreter, which need not be the first python3 on PATH.
find_program(SYSTEM_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(GIT_EXECUTABLE git)
set(python_ready OFF)
if(SYSTEM_PYTHON)
  execute_process(COMMAND ${SYSTEM_PYTHON} -c
                          "import numpy, scipy.spatial, pytest, setuptools, venv, dask.array, distributed, zarr"
                  RESULT_VARIABLE python_probe OUTPUT_QUIET ERROR_QUIET)
  if(python_probe EQUAL 0)
    set(python_ready ON)
  endif()
endif()
tolvek_host_test(python "${python_ready}"
                 "/usr/bin/python3 with venv, setuptools, numpy, scipy, pytest, dask, distributed, zarr"
                 ${CMAKE_COMMAND} -DPYTHON=${SYSTEM_PYTHON} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/python_package -DGIT=${GIT_EXECUTABLE}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/python_package.cmake)
set_tests_properties(host_python PROPERTIES LABELS "host;python" TIMEOUT 900)

# Both packages on one table of cases, once both host tests have installed
# them.
set(packages_ready OFF)
if(python_ready AND r_package_ready)
  set(packages_ready ON)
endif()
tolvek_host_test(packages_agree "${packages_ready}" "Python's and R's package prerequisites"
                 ${CMAKE_COMMAND} -DPYTHON_ENV=${CMAKE_CURRENT_BINARY_DIR}/python_package/venv
                 -DR_LIBRARY=${CMAKE_CURRENT_BINARY_DIR}/r_package/library -DRSCRIPT=${RSCRIPT}
                 -DSCRIPT=${CMAKE_CURRENT_SOURCE_DIR}/packages_agree.py
                 -DMISSING_EXIT=${missing_tool_exit}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/packages_agree.cmake)
set_tests_properties(host_packages_agree PROPERTIES LABELS "host;python;r" TIMEOUT 300
                     DEPENDS "host_python;host_r_package")

# The route studies beside the packages (bench/, docs/routes.md): their
# tests against each package once its host test has installed it.
tolvek_host_test(route_studies_python "${python_ready}" "the Python package's prerequisites"
                 ${CMAKE_COMMAND} -DLANGUAGE=python -DSTUDY_TESTS=${PROJECT_SOURCE_DIR}/bench/tests
                 -DPYTHON_ENV=${CMAKE_CURRENT_BINARY_DIR}/python_package/venv
                 -DMISSING_EXIT=${missing_tool_exit}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/route_studies.cmake)
set_tests_properties(host_route_studies_python PROPERTIES LABELS "host;python" TIMEOUT 300
                     DEPENDS host_python)
tolvek_host_test(route_studies_r "${r_package_ready}" "the R package's prerequisites"
                 ${CMAKE_COMMAND} -DLANGUAGE=r -DSTUDY_TESTS=${PROJECT_SOURCE_DIR}/bench/tests
                 -DR_LIBRARY=${CMAKE_CURRENT_BINARY_DIR}/r_package/library -DRSCRIPT=${RSCRIPT}
                 -DMISSING_EXIT=${missing_tool_exit}
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/route_studies.cmake)
set_tests_properties(host_route_studies_r PROPERTIES LABELS "host;r" TIMEOUT 300
                     DEPENDS host_r_package)

# Installing into a scratch prefix and building a consumer against it, once
# through the CMake package and once through pkg-config.
find_program(PKG_CONFIG_EXECUTABLE NAMES pkg-config pkgconf)
foreach(method IN ITEMS cmake pkgconfig)
  set(available ON)
  if(method STREQUAL "pkgconfig" AND NOT PKG_CONFIG_EXECUTABLE)
    set(available OFF)
  endif()
  tolvek_host_test(install_${method} "${available}" "pkg-config"
                   ${CMAKE_COMMAND} -DMETHOD=${method} -DBUILD_DIR=${PROJECT_BINARY_DIR}
                   -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/install
                   -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install_${method}
                   -DCONFIG=$<CONFIG> -DPKG_CONFIG=${PKG_CONFIG_EXECUTABLE}
                   -DC_COMPILER=${CMAKE_C_COMPILER}
                   -P ${CMAKE_CURRENT_SOURCE_DIR}/install/run.cmake)
endforeach()

# The Windows module: cross-built with mingw-w64 and tested under wine.
find_program(MINGW_CXX NAMES x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-g++)
find_program(WINE64 NAMES wine64 PATHS /usr/lib/wine NO_DEFAULT_PATH)
if(NOT WINE64)
  find_program(WINE64 NAMES wine64)
endif()
set(windows_ready OFF)
if(MINGW_CXX AND WINE64)
  set(windows_ready ON)
endif()
tolvek_host_test(windows "${windows_ready}" "mingw-w64 (x86_64-w64-mingw32-g++) or wine64"
                 ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/windows
                 -P ${CMAKE_CURRENT_SOURCE_DIR}/windows/cross_suite.cmake)
set_tests_properties(host_windows PROPERTIES LABELS "host;windows" TIMEOUT 1800
                     ENVIRONMENT "TOLVEK_WINE=${WINE64}")
