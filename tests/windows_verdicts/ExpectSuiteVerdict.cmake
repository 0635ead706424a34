# Runs one case of a suite built against a broken product, as CI runs it (through the emulator),
# and passes only if the suite failed as it must: exit status 101, the case reported as failed by
# its name, and a text that shows why (the failure's own message or a note). With ARGUMENT in
# place of CASE, the suite is given that argument alone, and must refuse it with 101 and the text.
#   cmake -D EMULATOR=<list> -D SUITE=<path> (-D CASE=<suite.case> | -D ARGUMENT=<argument>)
#         -D EXPECT=<text> -P ExpectSuiteVerdict.cmake
if(DEFINED ARGUMENT)
  set(arguments "${ARGUMENT}")
else()
  set(arguments "--gtest_filter=${CASE}")
endif()
execute_process(COMMAND ${EMULATOR} "${SUITE}" ${arguments}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(shown "status ${status}; standard output:\n${out}\nstandard error:\n${err}")
if(NOT status STREQUAL "101")
  message(FATAL_ERROR "the suite ended with status ${status}, not 101: "
                      "${shown}")
endif()
if(NOT DEFINED ARGUMENT)
  string(FIND "${out}" "[  FAILED  ] ${CASE} (" failed_at)
  if(failed_at EQUAL -1)
    message(FATAL_ERROR "the suite did not report ${CASE} as failed: ${shown}")
  endif()
endif()
string(FIND "${out}${err}" "${EXPECT}" expected_at)
if(expected_at EQUAL -1)
  message(FATAL_ERROR "the suite's output does not say '${EXPECT}': ${shown}")
endif()
message(STATUS "the suite failed ${CASE}${ARGUMENT} with status 101, as it must")
