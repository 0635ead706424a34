# Configures this project in a scratch folder and builds nothing, as a plain `ctest` sees a tree
# after the first command of the README builds only the suite: every test program's stand-in
# (and the build check that runs a program of the build) must fail, in ctest's verdict and in
# its JUnit file, where a test whose program is missing counts as skipped.
#
#   cmake -DCTEST_COMMAND=<ctest> -DSOURCE_DIR=<project> -DWORK_DIR=<dir> -DGENERATOR=<generator>
#         -P <this file>

set(build_dir "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${build_dir}" -G "${GENERATOR}"
  RESULT_VARIABLE result
  OUTPUT_QUIET
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configure failed (${result}):\n${errors}")
endif()

# The other build checks configure and list trees of their own, with nothing of this one's to
# miss; the one that runs a program of the build is asked for by name.
foreach(selection IN ITEMS "-LE;^build$" "-R;^build\\.path_literal$")
  set(junit "${WORK_DIR}/junit.xml")
  execute_process(
    COMMAND "${CTEST_COMMAND}" --test-dir "${build_dir}" ${selection} --output-junit "${junit}"
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE errors)
  file(READ "${junit}" xml)
  string(REGEX MATCHALL "<testcase name=\"[^\"]+\"[^>]* status=\"[a-z]+\"" cases "${xml}")
  set(stand_ins 0)
  foreach(case IN LISTS cases)
    string(REGEX MATCH "name=\"([^\"]+)\"" _ "${case}")
    set(name "${CMAKE_MATCH_1}")
    string(REGEX MATCH "status=\"([a-z]+)\"" _ "${case}")
    set(status "${CMAKE_MATCH_1}")
    if(name MATCHES "_CLEAR_REPORTS$")
      continue()  # removes the reports of an earlier run; it passes
    endif()
    math(EXPR stand_ins "${stand_ins} + 1")
    if(NOT status STREQUAL "fail")
      message(SEND_ERROR "${name}: '${status}' in CTest's JUnit file, not 'fail'")
    endif()
  endforeach()
  if(result EQUAL 0 OR stand_ins EQUAL 0)
    message(SEND_ERROR "ctest ${selection} in a tree with nothing built passed, or ran nothing "
                       "(${stand_ins} tests):\n${output}${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}")
message(STATUS "every stand-in of a program not built fails")
