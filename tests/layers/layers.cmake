# SPDX-License-Identifier: MIT
# tolvek_add_test_layers(<target> <visibility>): adds to <target> the
# translation units that instantiate the walk for every lane layer of the
# target family, each with the target flags it needs, and the definition
# that tells layers/available.h which of them exist. Shared by the test
# suite and the fuzzer; source properties are per directory, so each caller
# sets them in its own.
function(tolvek_add_test_layers target visibility)
  set(dir ${PROJECT_SOURCE_DIR}/tests/layers)
  set(sources ${dir}/portable.cpp)
  if(TOLVEK_TARGET_X86_64)
    list(APPEND sources ${dir}/sse2.cpp ${dir}/avx2.cpp ${dir}/avx512.cpp)
    # Each with its flags from layers.def.
    foreach(layer IN ITEMS avx2 avx512)
      set_source_files_properties(${dir}/${layer}.cpp PROPERTIES COMPILE_OPTIONS
                                  "${tolvek_isa_flags_${layer}}")
    endforeach()
    target_compile_definitions(${target} ${visibility} TOLVEK_TEST_X86_LAYERS)
  elseif(TOLVEK_TARGET_AARCH64)
    list(APPEND sources ${dir}/neon.cpp)
    target_compile_definitions(${target} ${visibility} TOLVEK_TEST_NEON_LAYER)
  endif()
  target_sources(${target} PRIVATE ${sources})
  set_property(SOURCE ${sources} APPEND PROPERTY COMPILE_OPTIONS ${TOLVEK_FP_OPTIONS})
  target_include_directories(${target} ${visibility} ${PROJECT_SOURCE_DIR}/src
                             ${PROJECT_SOURCE_DIR}/tests)
endfunction()
