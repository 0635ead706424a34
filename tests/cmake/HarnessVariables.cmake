# The environment variables through which GoogleTest 1.12 selects, repeats, shards or lists
# cases, or takes flags from a file: the GTEST_ form of each of its flags, the sharding protocol's
# variables and the test runner bridge's filter. A CI job may export any of them for its whole
# run; a CTest test of one case must run that case whatever they say, so each is unset for it.
set(harness_selection_variables
  GTEST_ALSO_RUN_DISABLED_TESTS
  GTEST_BREAK_ON_FAILURE
  GTEST_BRIEF
  GTEST_CATCH_EXCEPTIONS
  GTEST_COLOR
  GTEST_DEATH_TEST_STYLE
  GTEST_DEATH_TEST_USE_FORK
  GTEST_FAIL_FAST
  GTEST_FILTER
  GTEST_FLAGFILE
  GTEST_INSTALL_FAILURE_SIGNAL_HANDLER
  GTEST_LIST_TESTS
  GTEST_OUTPUT
  GTEST_PREMATURE_EXIT_FILE
  GTEST_PRINT_TIME
  GTEST_PRINT_UTF8
  GTEST_RANDOM_SEED
  GTEST_RECREATE_ENVIRONMENTS_WHEN_REPEATING
  GTEST_REPEAT
  GTEST_SHARD_INDEX
  GTEST_SHARD_STATUS_FILE
  GTEST_SHOW_INTERNAL_STACK_FRAMES
  GTEST_SHUFFLE
  GTEST_STACK_TRACE_DEPTH
  GTEST_STREAM_RESULT_TO
  GTEST_THROW_ON_FAILURE
  GTEST_TOTAL_SHARDS
  TESTBRIDGE_TEST_ONLY)
