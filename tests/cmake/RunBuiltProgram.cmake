# Runs PROGRAM, a test program of this build, as a CTest test's command: a program not built yet
# fails the test with a line that says so, where CTest would report a missing program as "Not
# Run" and its JUnit file as skipped.
#
#   cmake -DPROGRAM=<path> -P <this file>
if(NOT EXISTS "${PROGRAM}")
  message(FATAL_ERROR "${PROGRAM} is not built: build everything first (cmake --build build)")
endif()
execute_process(COMMAND "${PROGRAM}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed (${result})")
endif()
