# Helpers shared by every directory.

# velmo_test(NAME SOURCES a_test.cpp ... LIBS lib ...)
# A GoogleTest executable whose tests run under ctest, each bounded in time.
# Its main (kit/testing) also fails the program when a task thread outlives
# the tests.
function(velmo_test name)
  if(NOT VELMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  # The code under test is built by its own libraries with the build's
  # flags; the test sources themselves need no -O2, and at -Og they compile
  # about a third faster (most of the suite's build time is test sources).
  target_compile_options(${name} PRIVATE $<$<CONFIG:Release>:-Og>)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock kit_test_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# velmo_fuzzer(NAME SOURCES fuzz/x_fuzz.cpp LIBS lib ...): only with
# -DVELMO_FUZZ=ON. Seeds, when there are any, sit in fuzz/corpus/x/ beside
# the first source. Each target is listed in <build>/fuzzers/NAME: its program
# on the first line and its seed directory (or nothing) on the second, for
# scripts/check.
function(velmo_fuzzer name)
  if(NOT VELMO_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  list(GET F_SOURCES 0 first)
  get_filename_component(first ${first} ABSOLUTE)
  get_filename_component(dir ${first} DIRECTORY)
  get_filename_component(stem ${first} NAME_WE)
  string(REGEX REPLACE "_fuzz$" "" stem ${stem})
  set(corpus "")
  if(IS_DIRECTORY ${dir}/corpus/${stem})
    set(corpus ${dir}/corpus/${stem})
  endif()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzzers/${name} CONTENT "$<TARGET_FILE:${name}>\n${corpus}\n")
endfunction()

# velmo_benchmark(NAME SOURCES b.cpp LIBS lib ...): a Google Benchmark program.
function(velmo_benchmark name)
  if(NOT VELMO_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
