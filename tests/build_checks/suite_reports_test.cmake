# Checks how CTest runs the suite's cases: each one writes GoogleTest XML reports of its own, one
# per attempt, in <REPORT_DIR>/file_drop_integration/<test>/ (GoogleTest names each report after
# the program, and a second attempt's <program>_1.xml), and a placeholder's report keeps its skip
# reason (CTest's own JUnit file has "SKIP_REGULAR_EXPRESSION_MATCHED" instead) and names the
# product and the suite's version as properties. Each placeholder
# is run with its registered command, its report sent to WORK_DIR so as not to race the real run.
#
#   cmake -DCTEST_COMMAND=<ctest> -DBUILD_DIR=<dir> -DREPORT_DIR=<dir> -DWORK_DIR=<dir> -P <this>

execute_process(
  COMMAND "${CTEST_COMMAND}" --test-dir "${BUILD_DIR}" -L "^suite$" --show-only=json-v1
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE listing_result)
if(NOT listing_result EQUAL 0)
  message(FATAL_ERROR "listing the suite's tests failed (${listing_result}):\n${listing_errors}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
string(JSON test_count LENGTH "${listing}" tests)
set(placeholders 0)
set(report_paths "")
foreach(index RANGE 1 ${test_count})
  math(EXPR i "${index} - 1")
  string(JSON name GET "${listing}" tests ${i} name)
  # The fixture that clears the reports of earlier runs comes with the cases; it is no case.
  string(JSON setup ERROR_VARIABLE no_properties GET "${listing}" tests ${i} properties)
  if(setup MATCHES "\"FIXTURES_SETUP\"")
    math(EXPR test_count "${test_count} - 1")
    continue()
  endif()
  string(JSON argument_count LENGTH "${listing}" tests ${i} command)
  set(command "")
  set(report_argument "")
  foreach(argument_index RANGE 1 ${argument_count})
    math(EXPR a "${argument_index} - 1")
    string(JSON argument GET "${listing}" tests ${i} command ${a})
    if(argument MATCHES "^--gtest_output=")
      set(report_argument "${argument}")
      set(argument "--gtest_output=xml:${WORK_DIR}/${name}/")
    endif()
    list(APPEND command "${argument}")
  endforeach()

  set(expected "--gtest_output=xml:${REPORT_DIR}/file_drop_integration/${name}/")
  if(NOT report_argument STREQUAL expected)
    message(SEND_ERROR "${name}: expected the argument ${expected}, got '${report_argument}'")
  endif()
  list(APPEND report_paths "${report_argument}")

  # Placeholders are the tests that may be reported as skipped.
  string(JSON property_count LENGTH "${listing}" tests ${i} properties)
  set(is_placeholder FALSE)
  set(working_dir "${BUILD_DIR}")
  foreach(property_index RANGE 1 ${property_count})
    math(EXPR p "${property_index} - 1")
    string(JSON property GET "${listing}" tests ${i} properties ${p} name)
    if(property STREQUAL "SKIP_REGULAR_EXPRESSION")
      set(is_placeholder TRUE)
    elseif(property STREQUAL "WORKING_DIRECTORY")
      string(JSON working_dir GET "${listing}" tests ${i} properties ${p} value)
    endif()
  endforeach()
  if(NOT is_placeholder)
    continue()
  endif()
  math(EXPR placeholders "${placeholders} + 1")

  # Twice, as `ctest --repeat` would: the second attempt keeps the first one's report.
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${working_dir}"
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  execute_process(COMMAND ${command} WORKING_DIRECTORY "${working_dir}"
                  RESULT_VARIABLE second_result OUTPUT_QUIET ERROR_QUIET)
  set(report "${WORK_DIR}/${name}/file_drop_integration.xml")
  if(NOT EXISTS "${WORK_DIR}/${name}/file_drop_integration_1.xml")
    message(SEND_ERROR "${name}: a second attempt wrote no report of its own beside the first")
  endif()
  if(NOT result EQUAL 0 OR NOT second_result EQUAL 0)
    message(SEND_ERROR "${name}: the placeholder's runs exited with ${result}, ${second_result}")
  elseif(NOT EXISTS "${report}")
    message(SEND_ERROR "${name}: the placeholder's run wrote no report")
  else()
    file(READ "${report}" xml)
    # The message is "<file>:<line>", an encoded newline, then the reason.
    if(NOT xml MATCHES "result=\"skipped\"" OR NOT xml MATCHES "<skipped message=\"[^\"]*&#x0A;[^\"&]+")
      message(SEND_ERROR "${name}: the report does not keep the skip reason:\n${xml}")
    endif()
    # Each case's report names the product it ran and the suite's version.
    if(NOT xml MATCHES "<property name=\"product\" value=\"/[^\"]+\"/>"
       OR NOT xml MATCHES "<property name=\"suite_version\" value=\"[0-9]+\\.[0-9]+\\.[0-9]+\"/>")
      message(SEND_ERROR "${name}: the report does not name the product and the suite's version:\n${xml}")
    endif()
  endif()
endforeach()

list(LENGTH report_paths report_count)
list(REMOVE_DUPLICATES report_paths)
list(LENGTH report_paths distinct_report_count)
if(NOT distinct_report_count EQUAL report_count)
  message(SEND_ERROR "${report_count} tests share ${distinct_report_count} report files")
endif()
if(placeholders EQUAL 0 OR placeholders EQUAL test_count)
  message(SEND_ERROR "expected both placeholders and working cases, found ${placeholders} "
                     "placeholders among ${test_count} tests")
endif()
message(STATUS "${test_count} cases, one report each; ${placeholders} placeholders keep their skip reasons")
