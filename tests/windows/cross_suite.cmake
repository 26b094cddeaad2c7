# SPDX-License-Identifier: MIT
# Builds tolvek.dll and the Windows tests with the mingw-w64 toolchain in a
# build folder of its own, then runs them under wine through CTest.
# Inputs: SOURCE_DIR, WORK_DIR.
include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
    -DCMAKE_TOOLCHAIN_FILE=${SOURCE_DIR}/cmake/mingw-w64-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release -DTOLVEK_WERROR=ON)
run(${CMAKE_COMMAND} --build ${WORK_DIR} --parallel 4)
run(${CMAKE_CTEST_COMMAND} --test-dir ${WORK_DIR} --output-on-failure)
