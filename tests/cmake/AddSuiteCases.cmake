# Runs inside ctest (see DiscoverCases.cmake): lists the suite's cases and adds a test for each.
include("${CMAKE_CURRENT_LIST_DIR}/HarnessVariables.cmake")

# A run leaves only its own reports: before any case of the program, the folder of its reports
# goes, with the reports of earlier runs (a case that failed then and passes now, a case that no
# longer exists). `ctest --repeat` runs a fixture once, so each retry's report stays beside the
# first attempt's.
set(reports_fixture "${suite_prefix}${suite_target}_reports")
add_test("${suite_prefix}${suite_target}_CLEAR_REPORTS" "${suite_cmake_command}" -E rm -rf
         "${suite_report_dir}")
set_tests_properties("${suite_prefix}${suite_target}_CLEAR_REPORTS" PROPERTIES
  FIXTURES_SETUP "${reports_fixture}")

if(NOT EXISTS "${suite_executable}")
  # Not built yet: one failing test says so instead of silently running nothing, named after the
  # program as gtest_discover_tests names its own, and with the cases' labels so that a run by
  # label reports it too. CMAKE_COMMAND is empty while ctest reads this file, and a test whose
  # program cannot be found counts as skipped in CTest's JUnit: cmake's own path comes from the
  # configure instead.
  add_test("${suite_prefix}${suite_target}_NOT_BUILT" "${suite_cmake_command}" -E false)
  set_tests_properties("${suite_prefix}${suite_target}_NOT_BUILT" PROPERTIES
    LABELS "${suite_labels}" FIXTURES_REQUIRED "${reports_fixture}")
  return()
endif()

# Every case runs with none of GoogleTest's selection variables, whatever the environment of
# ctest holds: a CI job's GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX would otherwise leave most
# tests of one case running none, and passing. The listing goes without them too: a filter in the
# environment would hide cases from it.
set(clean_environment "")
set(unset_arguments "")
foreach(name IN LISTS harness_selection_variables)
  list(APPEND clean_environment "${name}=unset:")
  list(APPEND unset_arguments "--unset=${name}")
endforeach()
if(suite_require_case)
  # The suite fails a run that ran no case; a variable GoogleTest adds later cannot turn a test
  # of one case green by running none.
  list(APPEND clean_environment "FILE_DROP_SUITE_REQUIRE_CASE=set:1")
endif()

# Under an emulator the first start of a program also starts the emulator's own services.
if(suite_emulator)
  set(listing_timeout 120)
else()
  set(listing_timeout 30)
endif()
# The suite's start-up lines on stderr (the product, the containment) are kept out of ctest's
# output, and shown only when the listing fails.
execute_process(
  COMMAND "${suite_cmake_command}" -E env ${unset_arguments} --
          ${suite_emulator} "${suite_executable}" --gtest_list_tests
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result
  TIMEOUT ${listing_timeout})
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR
    "listing the cases of ${suite_executable} failed (${listing_result}):\n${listing}${listing_errors}")
endif()

# A Windows program's text output ends its lines with "\r\n".
string(REPLACE "\r" "" listing "${listing}")
string(REPLACE "\n" ";" listing_lines "${listing}")
set(suite "")
foreach(line IN LISTS listing_lines)
  if(line MATCHES "^([A-Za-z0-9_/]+)\\.( +#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^  ([A-Za-z0-9_/]+)( +# GetParam\\(\\) = (.*))?$")
    set(case "${CMAKE_MATCH_1}")
    set(param "${CMAKE_MATCH_3}")
    set(name "${suite_prefix}${suite}.${case}")
    add_test("${name}" ${suite_emulator} "${suite_executable}" "--gtest_filter=${suite}.${case}"
             "--gtest_output=xml:${suite_report_dir}/${name}/")
    set_tests_properties("${name}" PROPERTIES
      WORKING_DIRECTORY "${suite_working_dir}"
      LABELS "${suite_labels}"
      TIMEOUT ${suite_timeout}
      ENVIRONMENT_MODIFICATION "${clean_environment}"
      FIXTURES_REQUIRED "${reports_fixture}")
    if(param STREQUAL "ignored")
      set_tests_properties("${name}" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
    endif()
  endif()
endforeach()
