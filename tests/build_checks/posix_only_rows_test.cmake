# Runs posix_only_check.cmake on each source of posix_only_cases/ and fails unless each verdict,
# and the line that gives its reason, is the row's: a check that passed everything, or that took
# libstdc++'s own errors for the source's, would fail here.
#
#   cmake -DCXX=<compiler> -DCHECK=<posix_only_check.cmake> -P <this file>

# Rows: the source, whether the check must pass it, the line expected in its output (a regular
# expression, which the messages of GCC and clang alike match).
set(rows
  "gnu_call.cpp|fails|gnu_call\\.cpp:6:[0-9]+: error: [^\n]*ppoll"
  "gnu_constant.cpp|fails|gnu_constant\\.cpp:5:[0-9]+: error: [^\n]*F_SETPIPE_SZ"
  "foreign_header.cpp|fails|foreign_header\\.cpp: includes <sys/ioctl\\.h>, which is not a POSIX\\.1-2008 header"
  "linux_signal.cpp|fails|linux_signal\\.cpp:5:[0-9]+: error: attempt to use (a )?poisoned"
  "posix_only.cpp|passes|1 _posix source\\(s\\) use POSIX\\.1-2008 only")

set(failures 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 verdict)
  list(GET fields 2 expected)
  execute_process(
    COMMAND "${CMAKE_COMMAND}" "-DCXX=${CXX}"
            "-DFILES=${CMAKE_CURRENT_LIST_DIR}/posix_only_cases/${name}" -P "${CHECK}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(verdict STREQUAL "passes" AND NOT result EQUAL 0)
    message(SEND_ERROR "${name}: the check failed it; expected it to pass:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(verdict STREQUAL "fails" AND result EQUAL 0)
    message(SEND_ERROR "${name}: the check passed it; expected it to fail:\n${output}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT output MATCHES "${expected}")
    message(SEND_ERROR "${name}: the check ${verdict} it, but without: ${expected}\n${output}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: ${verdict} as expected")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} row(s) of the POSIX check were judged wrongly")
endif()
