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
# Before any case, a fixture test (<target>_CLEAR_REPORTS) removes that folder, so a run leaves
# only its own reports. Each case runs with none of GoogleTest's selection variables
# (HarnessVariables.cmake) in its environment; REQUIRE_CASE, for the suite's own builds, also sets
# FILE_DROP_SUITE_REQUIRE_CASE=1, with which a run that ran no case fails.
#
#   discover_suite_cases(<target> [REQUIRE_CASE] [PREFIX <text>] [TIMEOUT <seconds>]
#                        [LABELS <label>...])
function(discover_suite_cases target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "REQUIRE_CASE" "PREFIX;TIMEOUT" "LABELS")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 120)
  endif()
  suite_cases_script(content
    EXECUTABLE "$<TARGET_FILE:${target}>"
    TARGET "${target}"
    PREFIX "${arg_PREFIX}"
    LABELS "${arg_LABELS}"
    TIMEOUT "${arg_TIMEOUT}"
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    REPORT_DIR "${VESK_TEST_REPORT_DIR}/${target}"
    CMAKE_COMMAND "${CMAKE_COMMAND}"
    REQUIRE_CASE "${arg_REQUIRE_CASE}"
    EMULATOR ${CMAKE_CROSSCOMPILING_EMULATOR})
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_cases.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# The script ctest reads to register the cases of one program (AddSuiteCases.cmake with its
# inputs), as text: discover_suite_cases generates it per target, and the build checks write one
# of their own for a CTest run in a scratch directory.
#
#   suite_cases_script(<variable> EXECUTABLE <path> TARGET <name> PREFIX <text> LABELS <labels>
#                      TIMEOUT <seconds> WORKING_DIRECTORY <dir> REPORT_DIR <dir>
#                      CMAKE_COMMAND <cmake> REQUIRE_CASE <bool> [EMULATOR <command>...])
#
# EMULATOR runs a cross-built suite (Wine under a time limit, the toolchain's
# CMAKE_CROSSCOMPILING_EMULATOR), for its listing and for each case.
function(suite_cases_script out_var)
  cmake_parse_arguments(PARSE_ARGV 1 arg ""
    "EXECUTABLE;TARGET;PREFIX;LABELS;TIMEOUT;WORKING_DIRECTORY;REPORT_DIR;CMAKE_COMMAND;REQUIRE_CASE"
    "EMULATOR")
  set(${out_var}
"set(suite_executable [==[${arg_EXECUTABLE}]==])
set(suite_prefix [==[${arg_PREFIX}]==])
set(suite_labels [==[${arg_LABELS}]==])
set(suite_timeout [==[${arg_TIMEOUT}]==])
set(suite_working_dir [==[${arg_WORKING_DIRECTORY}]==])
set(suite_target [==[${arg_TARGET}]==])
set(suite_report_dir [==[${arg_REPORT_DIR}]==])
set(suite_cmake_command [==[${arg_CMAKE_COMMAND}]==])
set(suite_require_case [==[${arg_REQUIRE_CASE}]==])
set(suite_emulator [==[${arg_EMULATOR}]==])
include([==[${CMAKE_CURRENT_FUNCTION_LIST_DIR}/AddSuiteCases.cmake]==])
" PARENT_SCOPE)
endfunction()
