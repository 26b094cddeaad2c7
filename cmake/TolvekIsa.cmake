# SPDX-License-Identifier: MIT
# TOLVEK_ISA: the layer the library is built with, fixed at configure time.
# `auto` lets the target's predefined macros decide (AVX2 when the flags
# allow it, else SSE2 on x86-64, NEON on AArch64, portable C++ elsewhere);
# any other value names a layer and is checked here against the target, so
# that a value it cannot build stops the configure step with a message
# instead of failing in the compiler or, worse, at run time.
#
# Sets TOLVEK_ISA_DEFINITIONS and TOLVEK_ISA_OPTIONS for the targets that
# compile the library's source, and TOLVEK_LAYER: the layer that source
# then builds, as a probe compiled with the same flags reports it (the
# library-file check, the tests and the benchmark read it from there).
# The layers, their flags and their target families come from the
# library's one list of layers, src/lanes/layers.def.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/lanes/layers.def tolvek_layer_lines
     REGEX "^TOLVEK_LAYER\\(")
set(TOLVEK_ISA_VALUES auto)
foreach(line IN LISTS tolvek_layer_lines)
  if(NOT line MATCHES "^TOLVEK_LAYER\\(([a-z0-9]+), ([a-z0-9_]+), ([^,]+), ")
    message(FATAL_ERROR "src/lanes/layers.def: cannot read '${line}'")
  endif()
  set(layer ${CMAKE_MATCH_1})
  list(APPEND TOLVEK_ISA_VALUES ${layer})
  string(TOUPPER "${CMAKE_MATCH_2}" tolvek_isa_family_${layer})
  set(tolvek_isa_flags_${layer} "${CMAKE_MATCH_3}")
  if(tolvek_isa_flags_${layer} STREQUAL "none")
    set(tolvek_isa_flags_${layer} "")
  endif()
endforeach()
set(TOLVEK_ISA auto CACHE STRING "Lane layer of the library: ${TOLVEK_ISA_VALUES}")
set_property(CACHE TOLVEK_ISA PROPERTY STRINGS ${TOLVEK_ISA_VALUES})
if(NOT TOLVEK_ISA IN_LIST TOLVEK_ISA_VALUES)
  message(FATAL_ERROR "TOLVEK_ISA=${TOLVEK_ISA} is not one of: ${TOLVEK_ISA_VALUES}")
endif()

# lanes/select.h picks a layer by its TOLVEK_ISA_<NAME> macro: it must know
# every layer of the list.
file(READ ${PROJECT_SOURCE_DIR}/src/lanes/select.h tolvek_select_header)
foreach(layer IN LISTS TOLVEK_ISA_VALUES)
  string(TOUPPER "${layer}" layer_upper)
  if(NOT layer STREQUAL "auto" AND NOT tolvek_select_header MATCHES "TOLVEK_ISA_${layer_upper}[^A-Z0-9_]")
    message(FATAL_ERROR "src/lanes/select.h does not know the layer ${layer} of layers.def")
  endif()
endforeach()

string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" tolvek_processor)
set(TOLVEK_TARGET_X86_64 OFF)
set(TOLVEK_TARGET_AARCH64 OFF)
if(tolvek_processor MATCHES "^(x86_64|amd64|x64)$")
  set(TOLVEK_TARGET_X86_64 ON)
elseif(tolvek_processor MATCHES "^(aarch64|arm64)$")
  set(TOLVEK_TARGET_AARCH64 ON)
endif()

set(TOLVEK_ISA_DEFINITIONS "")
set(TOLVEK_ISA_OPTIONS "")
if(NOT TOLVEK_ISA STREQUAL "auto")
  string(TOUPPER "${TOLVEK_ISA}" isa_upper)
  if(NOT tolvek_isa_family_${TOLVEK_ISA} STREQUAL "ANY")
    set(family ${tolvek_isa_family_${TOLVEK_ISA}})
    set(family_name "an x86-64")
    if(family STREQUAL "AARCH64")
      set(family_name "an AArch64")
    endif()
    if(NOT TOLVEK_TARGET_${family})
      message(FATAL_ERROR
              "TOLVEK_ISA=${TOLVEK_ISA} needs ${family_name} target, but this build targets "
              "'${CMAKE_SYSTEM_PROCESSOR}'. Use TOLVEK_ISA=auto or portable here.")
    endif()
    # The compiler must accept the flags and know the layer's intrinsics.
    include(CheckCXXSourceCompiles)
    set(CMAKE_REQUIRED_FLAGS "${tolvek_isa_flags_${TOLVEK_ISA}}")
    set(CMAKE_REQUIRED_QUIET ON)
    set(CMAKE_REQUIRED_INCLUDES ${PROJECT_SOURCE_DIR}/src)
    check_cxx_source_compiles("
      #define TOLVEK_ISA_${isa_upper}
      #include \"lanes/select.h\"
      int main() { return static_cast<int>(tolvek::SelectedLayer::width) - 1; }"
      TOLVEK_ISA_${isa_upper}_BUILDS)
    unset(CMAKE_REQUIRED_FLAGS)
    unset(CMAKE_REQUIRED_INCLUDES)
    if(NOT TOLVEK_ISA_${isa_upper}_BUILDS)
      message(FATAL_ERROR "TOLVEK_ISA=${TOLVEK_ISA}: ${CMAKE_CXX_COMPILER} cannot build the "
                          "${TOLVEK_ISA} lanes with '${tolvek_isa_flags_${TOLVEK_ISA}}'")
    endif()
    set(TOLVEK_ISA_OPTIONS ${tolvek_isa_flags_${TOLVEK_ISA}})
  endif()
  set(TOLVEK_ISA_DEFINITIONS TOLVEK_ISA_${isa_upper})
endif()
set(probe_dir ${PROJECT_BINARY_DIR}/layer_probe)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(probe_definitions "")
foreach(definition IN LISTS TOLVEK_ISA_DEFINITIONS)
  list(APPEND probe_definitions -D${definition})
endforeach()
try_compile(tolvek_probe_built ${probe_dir}
            SOURCES ${PROJECT_SOURCE_DIR}/cmake/layer_probe.cpp
            # The layer's flags go with the definitions; the build's own
            # CMAKE_CXX_FLAGS reach the probe by themselves.
            COMPILE_DEFINITIONS ${probe_definitions} ${TOLVEK_ISA_OPTIONS}
            CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${PROJECT_SOURCE_DIR}/src"
            CXX_STANDARD 17
            OUTPUT_VARIABLE probe_output
            COPY_FILE ${probe_dir}/layer_probe.a)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
if(NOT tolvek_probe_built)
  message(FATAL_ERROR "cannot compile the layer probe with TOLVEK_ISA=${TOLVEK_ISA}:\n${probe_output}")
endif()
file(STRINGS ${probe_dir}/layer_probe.a probe_tag REGEX "TOLVEK_LAYER=[a-z0-9]+")
string(REGEX MATCH "TOLVEK_LAYER=([a-z0-9]+)" probe_tag "${probe_tag}")
set(TOLVEK_LAYER ${CMAKE_MATCH_1})
if(NOT TOLVEK_LAYER)
  message(FATAL_ERROR "the layer probe named no layer")
endif()
message(STATUS "tolvek layer: ${TOLVEK_LAYER} (TOLVEK_ISA=${TOLVEK_ISA}, target ${CMAKE_SYSTEM_PROCESSOR})")
