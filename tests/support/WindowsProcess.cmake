# The process side of the suite's platform layer on Windows, on top of its file seams
# (suite_support_files), and the unit tests that run under Wine. Included by this directory's
# CMakeLists.txt for a Windows build.
set(suite_support_windows_process_sources
  child_statuses_windows.cpp
  command.cpp
  command_line.cpp
  command_windows.cpp
  containment_switch.cpp
  containment_windows.cpp
  environment_block_windows.cpp
  interrupt_cleanup_windows.cpp
  job_child_windows.cpp
  live_jobs_windows.cpp
  output_reader_windows.cpp
  platform_signals_windows.cpp
  subreaper_windows.cpp
  write_confinement.cpp)
add_library(suite_support STATIC ${suite_support_windows_process_sources})
target_include_directories(suite_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(suite_support PUBLIC suite_support_files Threads::Threads)
# Windows 8's API at least: PROC_THREAD_ATTRIBUTE_HANDLE_LIST, CancelIoEx, nested jobs.
target_compile_definitions(suite_support PUBLIC _WIN32_WINNT=0x0602 UNICODE _UNICODE)

if(VESK_SUITE_ONLY)
  return()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/../cmake/DiscoverUnitTests.cmake")
# The children the tests start: those that build on both platforms, and Windows' own.
set(support_windows_test_children
  crash_windows
  exit_with
  leave_grandchild_windows
  print_then_hang
  report_invocation_windows
  stdin_to_eof
  try_inherited_handle_windows
  write_bytes)
set(support_windows_tests
  command_line_test.cpp
  command_run_test.cpp
  running_command_run_test.cpp
  command_windows_test.cpp
  interrupt_cleanup_windows_test.cpp
  job_child_windows_test.cpp)
add_executable(support_tests ${support_windows_tests})
target_link_libraries(support_tests PRIVATE suite_support test_common GTest::gtest_main)
# Under Wine the build machine's root is drive Z:, and a path without a drive would count from
# the current drive's root instead.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  set(support_child_drive "Z:")
else()
  set(support_child_drive "")
endif()
foreach(child IN LISTS support_windows_test_children)
  add_executable(support_child_${child} test_children/${child}.cpp)
  target_link_libraries(support_child_${child} PRIVATE suite_support)
  string(TOUPPER "${child}" child_upper)
  target_compile_definitions(support_tests PRIVATE
    "${child_upper}_PATH=\"${support_child_drive}$<TARGET_FILE:support_child_${child}>\"")
  add_dependencies(support_tests support_child_${child})
endforeach()
# A program that installs the interrupt clean-up as the suite's main does, for the tests to
# interrupt; it links the layer itself.
add_executable(support_child_interrupt_target_windows test_children/interrupt_target_windows.cpp)
target_link_libraries(support_child_interrupt_target_windows PRIVATE suite_support)
target_compile_definitions(support_tests PRIVATE
  "INTERRUPT_TARGET_WINDOWS_PATH=\"${support_child_drive}$<TARGET_FILE:support_child_interrupt_target_windows>\"")
add_dependencies(support_tests support_child_interrupt_target_windows)
# CommandLineToArgvW, for the child that reports its arguments as Windows parsed them.
target_link_libraries(support_child_report_invocation_windows PRIVATE shell32)
discover_unit_tests(support_tests NO_PRETTY_VALUES LABELS support
                    XML_OUTPUT_DIR "${VESK_TEST_REPORT_DIR}/support_tests")
