# SPDX-License-Identifier: MIT
# Installs the build tree into a scratch prefix, then builds and runs a
# consumer against it through METHOD = cmake (find_package) or pkgconfig.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
include(${CMAKE_CURRENT_LIST_DIR}/../run_checked.cmake)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})

file(GLOB libraries ${prefix}/lib*/libtolvek.so* ${prefix}/lib*/*/libtolvek.so*)
list(LENGTH libraries library_count)
if(NOT library_count EQUAL 3)
  message(FATAL_ERROR "expected libtolvek.so, .so.MAJOR and .so.VERSION, found: ${libraries}")
endif()

if(METHOD STREQUAL "cmake")
  run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_BUILD_TYPE=Release)
  run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
  run(${WORK_DIR}/consumer/consumer)
else()
  file(GLOB_RECURSE pc_files ${prefix}/tolvek.pc)
  list(GET pc_files 0 pc_file)
  get_filename_component(pc_dir ${pc_file} DIRECTORY)
  set(ENV{PKG_CONFIG_PATH} ${pc_dir})
  execute_process(COMMAND ${PKG_CONFIG} --cflags --libs tolvek OUTPUT_VARIABLE flags
                  OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know tolvek")
  endif()
  separate_arguments(flags UNIX_COMMAND "${flags}")
  execute_process(COMMAND ${PKG_CONFIG} --variable=libdir tolvek OUTPUT_VARIABLE libdir
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  run(${C_COMPILER} ${CONSUMER_DIR}/consumer.c -o ${WORK_DIR}/consumer_pc ${flags}
      -Wl,-rpath,${libdir})
  run(${WORK_DIR}/consumer_pc)
endif()
