# Runs one case of the suite through the emulator with an XML report, and passes only if the
# suite's second line on standard error and the report's `containment` property both say the
# containment in force on Windows, word for word the same: a job object, and neither write
# confinement, a memory bound nor network or IPC isolation.
#   cmake -D EMULATOR=<list> -D SUITE=<path> -D CASE=<suite.case> -D REPORT=<file>
#         -P ExpectContainmentSaid.cmake
file(REMOVE "${REPORT}")
execute_process(COMMAND ${EMULATOR} "${SUITE}" "--gtest_filter=${CASE}" "--gtest_output=xml:${REPORT}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(shown "status ${status}; standard error:\n${err}")
string(REPLACE "\r" "" err "${err}")
if(NOT err MATCHES "^[^\n]*\nfile_drop_integration: ([^\n]*)\n")
  message(FATAL_ERROR "no second line on standard error: ${shown}")
endif()
set(line "${CMAKE_MATCH_1}")
foreach(said IN ITEMS "products run in job objects of their own" "writes are not confined"
                      "memory is not bounded" "there is no network or IPC isolation")
  string(FIND "${line}" "${said}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the containment line does not say '${said}': ${line}")
  endif()
endforeach()
if(NOT EXISTS "${REPORT}")
  message(FATAL_ERROR "no XML report at ${REPORT}: ${shown}")
endif()
file(READ "${REPORT}" xml)
string(FIND "${xml}" "<property name=\"containment\" value=\"${line}\"/>" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the report's containment property is not the line '${line}':\n${xml}")
endif()
message(STATUS "the containment line and the report's property say the same: ${line}")
