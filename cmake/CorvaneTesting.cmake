# Test helpers: GoogleTest under CTest with the labels unit, integration and e2e.
# Every test links corvane_test_support (tests/support).
find_package(GTest REQUIRED)
include(GoogleTest)

# corvane_add_gtest(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ... [NETNS])
# NETNS runs the test binary in a private network namespace with loopback up,
# for tests that bind or wait on fixed ports such as 127.0.0.1:7474.
function(corvane_add_gtest)
  cmake_parse_arguments(T "NETNS" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} corvane_test_support GTest::gtest GTest::gmock GTest::gtest_main
                        corvane_build_flags)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(T_NETNS)
    add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:${T_NAME}>)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()

# corvane_add_fuzzer(NAME name SOURCES ... LIBS ...): a libFuzzer target, built
# only in the fuzz preset; scripts/test runs each one for a short bounded time.
function(corvane_add_fuzzer)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVANE_FUZZ)
    return()
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS} corvane_build_flags)
  set_property(GLOBAL APPEND PROPERTY CORVANE_FUZZERS ${F_NAME})
endfunction()
