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
  if(VELK_BUILD_TESTS AND ARG_TESTS)
    add_executable(${name}_test ${ARG_TESTS})
    # Test drivers are compiled at -O1: they are over 40% of a clean build's
    # compile time at -O2, and the code under test stays at -O2 in the library.
    target_compile_options(${name}_test PRIVATE -O1)
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} velk_test_support GTest::gtest GTest::gtest_main
                                               GTest::gmock)
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
                         "VELK_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELK_PYTHON=${Python3_EXECUTABLE}")
  endif()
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
