# The Windows build's emulator (cmake/toolchains/wine-run) with a stand-in for wine that leaves a
# mark when started: without WINEPREFIX it must refuse (status 125, saying why) and start nothing,
# with one it must start the launcher with the program and its arguments and pass its status on.
#   cmake -D WINE_RUN=<path> -D WORK_DIR=<dir> -P wine_run_test.cmake
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(mark "${WORK_DIR}/started")
set(fake "${WORK_DIR}/fake-wine")
file(WRITE "${fake}" "#!/bin/sh\nprintf '%s\\n' \"$@\" > '${mark}'\nexit 7\n")
file(CHMOD "${fake}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

execute_process(COMMAND env -u WINEPREFIX "${WINE_RUN}" 30 "${fake}" program.exe arg
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 125)
  message(FATAL_ERROR "without WINEPREFIX wine-run ended with ${status}, not 125: ${err}")
endif()
if(NOT err MATCHES "WINEPREFIX is not set")
  message(FATAL_ERROR "without WINEPREFIX wine-run did not say why it refused: '${err}'")
endif()
if(EXISTS "${mark}")
  message(FATAL_ERROR "without WINEPREFIX wine-run started the launcher all the same")
endif()

execute_process(COMMAND env "WINEPREFIX=${WORK_DIR}/prefix" "${WINE_RUN}" 30 "${fake}"
                        program.exe "an arg"
                RESULT_VARIABLE status ERROR_VARIABLE err)
if(NOT status EQUAL 7)
  message(FATAL_ERROR "with WINEPREFIX the launcher's status 7 came back as ${status}: ${err}")
endif()
file(READ "${mark}" given)
if(NOT given STREQUAL "program.exe\nan arg\n")
  message(FATAL_ERROR "the launcher was given '${given}', not the program and its argument")
endif()
# Wine's silent start failure (status 1, no output at all) is retried, at most three starts in
# all; a program's own status 1 with output is not. Each row: what the stand-in does on its
# first start and after it, the status and output wine-run must give, and how many starts.
set(count "${WORK_DIR}/starts")
function(check_row name first later want_status want_out want_starts)
  file(REMOVE "${count}")
  file(WRITE "${fake}" "#!/bin/sh\necho x >> '${count}'\n"
       "if [ \"$(wc -l < '${count}')\" -eq 1 ]; then ${first}; else ${later}; fi\n")
  execute_process(COMMAND env "WINEPREFIX=${WORK_DIR}/prefix" "TMPDIR=${WORK_DIR}" "${WINE_RUN}"
                          30 "${fake}" program.exe
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  file(STRINGS "${count}" starts)
  list(LENGTH starts started)
  if(NOT status EQUAL want_status OR NOT out STREQUAL want_out OR NOT started EQUAL want_starts)
    message(FATAL_ERROR "${name}: status ${status} (want ${want_status}), output '${out}' "
                        "(want '${want_out}'), ${started} starts (want ${want_starts}); "
                        "standard error: ${err}")
  endif()
  if(want_starts GREATER 1 AND NOT err MATCHES "starting it again")
    message(FATAL_ERROR "${name}: a start again was not said: '${err}'")
  endif()
endfunction()
check_row(silent_once "exit 1" "echo ran; exit 0" 0 "ran\n" 2)
check_row(silent_always "exit 1" "exit 1" 1 "" 3)
check_row(program_failed "echo failed; exit 1" "echo again; exit 0" 1 "failed\n" 1)
check_row(silent_other_status "exit 3" "echo ran; exit 0" 3 "" 1)
file(GLOB held "${WORK_DIR}/wine-run-*")
if(held)
  message(FATAL_ERROR "wine-run left its output files: ${held}")
endif()

file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "wine-run refuses without WINEPREFIX, runs the launcher with one, and starts "
               "again only what Wine ended silently")
