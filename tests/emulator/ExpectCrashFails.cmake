# Runs the crash probe as CTest runs every test program (through the emulator, if any) and
# passes only if the probe started and its run ended with a non-zero status that is no time-out.
#   cmake -D EMULATOR=<list> -D PROBE=<path> -P ExpectCrashFails.cmake
execute_process(COMMAND ${EMULATOR} "${PROBE}" RESULT_VARIABLE status OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
if(NOT out MATCHES "crash probe started")
  message(FATAL_ERROR "the crash probe did not start (status ${status}): ${out}${err}")
endif()
# 124 and 137: timeout(1) ended the run, which proves nothing about the crash's status.
if(status STREQUAL "0" OR status STREQUAL "124" OR status STREQUAL "137")
  message(FATAL_ERROR "the crashed probe's run ended with status ${status}, not a failure")
endif()
message(STATUS "the crashed probe's run failed as it must (status ${status})")
