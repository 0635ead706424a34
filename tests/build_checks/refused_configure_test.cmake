# Configures the project once per row with a command line it must refuse, each in a fresh build
# directory, and fails unless every configure fails with the row's message.
#
#   cmake -DSOURCE_DIR=<project> -DWORK_DIR=<scratch> -DGENERATOR=<generator> -P <this file>

# Rows: a name, the message expected on stderr (a regular expression), then the -D arguments.
# Each row is one string; fields are separated by "|" since the values may hold semicolons.
set(rows
  "newline|VESK_EXECUTABLE contains a newline, which the build cannot carry|-DVESK_EXECUTABLE=/opt/line\nbreak/vesk"
  "relative|VESK_EXECUTABLE must be an absolute path, got 'bin/vesk'|-DVESK_EXECUTABLE=bin/vesk"
  "suite_only_without_product|VESK_SUITE_ONLY builds the suite against a vesk from outside this build|-DVESK_SUITE_ONLY=ON")

set(failures 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 name)
  list(GET fields 1 expected)
  list(SUBLIST fields 2 -1 definitions)
  set(build_dir "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${build_dir}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build_dir}" -G "${GENERATOR}"
            ${definitions}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
  string(REPLACE "\n" " " errors_on_one_line "${errors}")
  string(REGEX REPLACE " +" " " errors_on_one_line "${errors_on_one_line}")
  if(result EQUAL 0)
    message(SEND_ERROR "${name}: the configure succeeded; expected it to fail with: ${expected}")
    math(EXPR failures "${failures} + 1")
  elseif(NOT errors_on_one_line MATCHES "${expected}")
    message(SEND_ERROR "${name}: the configure failed, but not with: ${expected}\n${errors}")
    math(EXPR failures "${failures} + 1")
  else()
    message(STATUS "${name}: refused as expected")
    file(REMOVE_RECURSE "${build_dir}")
  endif()
endforeach()

if(failures GREATER 0)
  message(FATAL_ERROR "${failures} configure(s) were not refused as expected")
endif()
