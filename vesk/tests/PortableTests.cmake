# The portable-only build's test program: the tests that call vesk's library alone
# (vesk_portable_tests) with GoogleTest's main, run through CMAKE_CROSSCOMPILING_EMULATOR when
# cross-built.

add_executable(vesk_portable_tests ${vesk_portable_tests} ${vesk_portable_test_support})
target_link_libraries(vesk_portable_tests PRIVATE vesk_core test_common GTest::gtest_main
                      Threads::Threads)
# The discovery runs the program too: a Wine start can take seconds, beyond its default limit of 5.
# A case that runs no test at all passes in GoogleTest ("[  PASSED  ] 0 tests."): a case name
# mangled between the listing and the run (Windows writes "\r\n" to a pipe) would pass that way,
# so such a run fails here. LABELS last: it takes every argument up to PROPERTIES.
discover_unit_tests(vesk_portable_tests NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120
                    XML_OUTPUT_DIR "${VESK_TEST_REPORT_DIR}/vesk_portable_tests" LABELS vesk
                    PROPERTIES FAIL_REGULAR_EXPRESSION "\\[  PASSED  \\] 0 tests")
