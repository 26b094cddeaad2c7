# SPDX-License-Identifier: MIT
# The Windows build's tests, run through CMAKE_CROSSCOMPILING_EMULATOR.

# The reference comparison, unchanged from the Linux suite.
add_executable(tolvek_tests ${PROJECT_SOURCE_DIR}/tests/test_walk.cpp)
target_link_libraries(tolvek_tests PRIVATE tolvek::tolvek GTest::gtest_main tolvek_warnings)
target_compile_options(tolvek_tests PRIVATE -frounding-math -ffp-contract=off)
target_include_directories(tolvek_tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
# Static runtime: the program needs nothing from the toolchain at run time.
target_link_options(tolvek_tests PRIVATE -static)
add_test(NAME windows_reference_suite COMMAND tolvek_tests)

add_test(NAME windows_host COMMAND tolvek_example_windows)

add_test(NAME windows_module_contract
         COMMAND ${CMAKE_COMMAND} -DDLL=$<TARGET_FILE:tolvek> -DOBJDUMP=${TOLVEK_OBJDUMP}
                 "-DEXPORTS=${TOLVEK_EXPORTS}"
                 -P ${PROJECT_SOURCE_DIR}/tests/windows/check_dll.cmake)
set_tests_properties(windows_reference_suite windows_host windows_module_contract
                     PROPERTIES LABELS windows)
