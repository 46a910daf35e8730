# velk_component(<name>
#   SOURCES  <.cc files of the library>
#   DEPS     <libraries the component links publicly>
#   TESTS    <_test.cc files; built into one executable per component>
#   TEST_DEPS <extra libraries for the test executable only>)
#
# One static library per component folder; include paths are rooted at src/.
function(velk_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;TESTS;TEST_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  velk_unity_batches(${name})
  if(VELK_BUILD_TESTS AND ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    # Test drivers are compiled at -O1: they are over 40% of a clean build's
    # compile time at -O2, and the code under test stays at -O2 in the library.
    target_compile_options(${name}_test PRIVATE -O1)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} velk_test_support GTest::gtest GTest::gtest_main
                                               GTest::gmock)
    velk_unity_batches(${name}_test)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
                         "VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELK_PYTHON=${Python3_EXECUTABLE}")
  endif()
endfunction()

# A clean build spends most of its time re-reading the same headers and
# re-emitting the same inline and template code in every source file, so each
# target's sources are compiled in batches of VELK_UNITY_BATCH files, one
# translation unit per batch. The batch files include the sources by their
# path under src/ (an include root), so ccache hits in any checkout. Sources
# with flags of their own (wider instruction sets, fp-contract) stay alone.
# -DVELK_UNITY_BATCH=1 compiles every source on its own.
include(${CMAKE_CURRENT_LIST_DIR}/velk_unity_solo.cmake)
set(VELK_UNITY_BATCH 8 CACHE STRING "Sources compiled together in one translation unit (1: each alone)")

function(velk_unity_batches target)
  # Deferred to the end of the directory: per-source properties that exclude
  # a file are often set after the target is declared.
  cmake_language(EVAL CODE "cmake_language(DEFER CALL _velk_unity_batches [[${target}]])")
endfunction()

function(_velk_unity_batches target)
  if(VELK_UNITY_BATCH LESS 2)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(members "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cc$")
      continue()
    endif()
    get_source_file_property(own_options ${src} COMPILE_OPTIONS)
    get_source_file_property(own_defs ${src} COMPILE_DEFINITIONS)
    get_source_file_property(own_flags ${src} COMPILE_FLAGS)
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(own_options OR own_defs OR own_flags OR skip)
      continue()
    endif()
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${abs})
    if(rel MATCHES "^\\.\\./" OR rel IN_LIST VELK_UNITY_SOLO)
      continue()
    endif()
    list(APPEND members "${src}|${rel}")
  endforeach()
  list(LENGTH members count)
  set(index 0)
  while(count GREATER 1)
    set(batch_size ${VELK_UNITY_BATCH})
    if(batch_size GREATER count)
      set(batch_size ${count})
    endif()
    list(SUBLIST members 0 ${batch_size} batch)
    foreach(i RANGE 1 ${batch_size})
      list(REMOVE_AT members 0)
    endforeach()
    math(EXPR count "${count} - ${batch_size}")
    set(text "")
    foreach(entry IN LISTS batch)
      string(REPLACE "|" ";" pair "${entry}")
      list(GET pair 0 src)
      list(GET pair 1 rel)
      string(APPEND text "#include \"${rel}\"\n")
      set_source_files_properties(${src} PROPERTIES HEADER_FILE_ONLY ON)
    endforeach()
    # Written only when the text changes, so a reconfigure rebuilds nothing.
    set(unity_file ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc)
    file(CONFIGURE OUTPUT ${unity_file} CONTENT "${text}" @ONLY)
    target_sources(${target} PRIVATE ${unity_file})
    math(EXPR index "${index} + 1")
  endwhile()
endfunction()

# Compile one source file for a wider instruction set; the rest of the
# library stays on the baseline so it never faults on older CPUs.
function(velk_isa_source file)
  cmake_parse_arguments(ARG "AVX2;AVX512" "" "" ${ARGN})
  if(ARG_AVX512)
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS "-mavx512f;-mavx512bw;-mavx512dq;-mavx512vl;-mavx2;-mfma;-mf16c")
  elseif(ARG_AVX2)
    set_source_files_properties(${file} PROPERTIES COMPILE_OPTIONS "-mavx2;-mfma;-mf16c")
  endif()
endfunction()
