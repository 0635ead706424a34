# Runs a build of the suite under a CTest of its own, registered as every build registers its
# cases (suite_cases_script, AddSuiteCases.cmake), in a scratch directory: the build against a
# product path that names no file, whose six working cases must fail. Whatever GoogleTest
# variables the environment holds (sharding a CI job exported, a filter), each CTest test runs
# its case: the six fail, and each case's report holds one case. A second run in the same
# folder leaves only its own reports, each naming the containment in force.
#
#   cmake -DCTEST_COMMAND=<ctest> -DSUITE=<suite vs a missing product> -DWORK_DIR=<dir> -P <this>

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/DiscoverCases.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/HarnessVariables.cmake")

get_filename_component(program "${SUITE}" NAME)
set(test_dir "${WORK_DIR}/tests")
set(report_dir "${WORK_DIR}/reports/${program}")
file(REMOVE_RECURSE "${WORK_DIR}")
suite_cases_script(script
  EXECUTABLE "${SUITE}" TARGET "${program}" PREFIX "" LABELS "suite" TIMEOUT 60
  WORKING_DIRECTORY "${WORK_DIR}" REPORT_DIR "${report_dir}" CMAKE_COMMAND "${CMAKE_COMMAND}"
  REQUIRE_CASE ON)
file(WRITE "${test_dir}/CTestTestfile.cmake" "${script}")

# This check's own environment may hold any of them; each row sets its own.
foreach(name IN LISTS harness_selection_variables)
  unset(ENV{${name}})
endforeach()

set(working_cases 6)
set(all_cases 10)

# One CTest run with `variables` (NAME=VALUE...) in its environment; checks its JUnit file and the
# reports it left.
function(check_run label)
  foreach(assignment IN LISTS ARGN)
    string(REGEX MATCH "^([^=]+)=(.*)$" _ "${assignment}")
    set(ENV{${CMAKE_MATCH_1}} "${CMAKE_MATCH_2}")
  endforeach()
  set(junit "${WORK_DIR}/${label}.junit.xml")
  execute_process(
    COMMAND "${CTEST_COMMAND}" --test-dir "${test_dir}" -j 4 --output-junit "${junit}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
  foreach(assignment IN LISTS ARGN)
    string(REGEX MATCH "^([^=]+)=" _ "${assignment}")
    unset(ENV{${CMAKE_MATCH_1}})
  endforeach()

  if(result EQUAL 0)
    message(SEND_ERROR "${label}: ctest passed against a missing product:\n${output}${errors}")
  endif()
  file(READ "${junit}" xml)
  string(REGEX MATCHALL "status=\"fail\"" failed "${xml}")
  list(LENGTH failed failed_count)
  if(NOT failed_count EQUAL working_cases)
    message(SEND_ERROR
      "${label}: expected ${working_cases} failed tests, got ${failed_count}:\n${output}")
  endif()

  file(GLOB_RECURSE reports LIST_DIRECTORIES false "${report_dir}/*")
  list(LENGTH reports report_count)
  if(NOT report_count EQUAL all_cases)
    message(SEND_ERROR "${label}: expected ${all_cases} reports, one a case, got: ${reports}")
  endif()
  foreach(report IN LISTS reports)
    file(READ "${report}" report_xml)
    if(NOT report_xml MATCHES "<testsuites tests=\"1\"")
      message(SEND_ERROR "${label}: ${report} does not hold one case:\n${report_xml}")
    endif()
    if(NOT report_xml MATCHES "<property name=\"containment\" value=\"[^\"]+\"/>")
      message(SEND_ERROR "${label}: ${report} does not name the containment:\n${report_xml}")
    endif()
  endforeach()
  # The next run starts where this one left off: its reports stay, as in a reused build folder.
endfunction()

check_run(plain)
# A report left by a case that no longer exists, and the earlier runs' reports beside it.
file(WRITE "${report_dir}/${program}.gone_case/${program}.xml" "<testsuites tests=\"1\"/>")
check_run(sharding GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=1)
check_run(invalid_sharding GTEST_TOTAL_SHARDS=2 GTEST_SHARD_INDEX=5)
check_run(filter GTEST_FILTER=*typo*)
check_run(no_repeat GTEST_REPEAT=0)
check_run(bridge_filter TESTBRIDGE_TEST_ONLY=*typo*)
message(STATUS "each CTest run ran every case once, whatever GoogleTest variables it had")
