# gtest_discover_tests, with a stand-in that fails while the program is not built. GoogleTest's
# module registers `<target>_NOT_BUILT` with a command that names no file, which CTest reports as
# "Not Run" and its JUnit file as skipped: a dashboard would show a green run. Here the stand-in
# is cmake's `-E false`, with the tests' labels, named after the program and TEST_SUFFIX.
#
#   discover_unit_tests(<target> [TEST_SUFFIX <suffix>] [LABELS <label>...]
#                       [PROPERTIES <name> <value>...] <any other gtest_discover_tests arguments>)
include(GoogleTest)

function(discover_unit_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TEST_SUFFIX" "LABELS;PROPERTIES")
  get_property(before DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  set(forwarded ${arg_UNPARSED_ARGUMENTS})
  if(arg_TEST_SUFFIX)
    list(APPEND forwarded TEST_SUFFIX "${arg_TEST_SUFFIX}")
  endif()
  gtest_discover_tests(${target} ${forwarded} PROPERTIES LABELS "${arg_LABELS}" ${arg_PROPERTIES})
  # The module appended one include file: ours takes its place and includes it once the program
  # is there.
  get_property(after DIRECTORY PROPERTY TEST_INCLUDE_FILES)
  list(POP_BACK after module_include)
  if(NOT "${after}" STREQUAL "${before}")
    message(FATAL_ERROR "gtest_discover_tests(${target}) added no include file of its own")
  endif()
  set(stand_in "${target}${arg_TEST_SUFFIX}_NOT_BUILT")
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}${arg_TEST_SUFFIX}_unit_tests.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"if(EXISTS [==[$<TARGET_FILE:${target}>]==])
  include([==[${module_include}]==])
else()
  add_test([==[${stand_in}]==] [==[${CMAKE_COMMAND}]==] -E false)
  set_tests_properties([==[${stand_in}]==] PROPERTIES LABELS [==[${arg_LABELS}]==])
endif()
")
  set_property(DIRECTORY PROPERTY TEST_INCLUDE_FILES ${after} "${include_file}")
endfunction()
