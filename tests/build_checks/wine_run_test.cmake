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
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "wine-run refuses without WINEPREFIX and runs the launcher with one")
