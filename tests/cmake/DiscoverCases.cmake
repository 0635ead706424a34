# Registers every case of a suite executable with CTest, one test per case, found by listing the
# executable's cases each time ctest runs (so a rebuilt suite needs no re-configure).
#
# Unlike gtest_discover_tests, the verdict of a working case comes from its exit status alone:
# only the placeholders (listed with the parameter "ignored") may be recognised as skipped by
# their output, so a failing case whose message quotes product output that happens to contain
# GoogleTest's skip marker is still a failure.
#
# Programs whose tests quote the suite's output (the fault table, the entry tests) are registered
# the same way, for the same reason.
#
# Each case also writes its own GoogleTest XML reports, one per attempt, in
# <VESK_TEST_REPORT_DIR>/<target>/<test>/: <program>.xml for the first, <program>_1.xml for a
# second (ctest --repeat), and so on, so a retried flake leaves its failure behind. Unlike CTest's
# own JUnit file, they keep the failure messages and the skip reasons.
#
#   discover_suite_cases(<target> [PREFIX <text>] [TIMEOUT <seconds>] [LABELS <label>...])
function(discover_suite_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "PREFIX;TIMEOUT" "LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(suite_executable [==[$<TARGET_FILE:${target}>]==])
set(suite_prefix [==[${arg_PREFIX}]==])
set(suite_labels [==[${arg_LABELS}]==])
set(suite_timeout [==[${arg_TIMEOUT}]==])
set(suite_working_dir [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(suite_target [==[${target}]==])
set(suite_report_dir [==[${VESK_TEST_REPORT_DIR}/${target}]==])
set(suite_cmake_command [==[${CMAKE_COMMAND}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AddSuiteCases.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
