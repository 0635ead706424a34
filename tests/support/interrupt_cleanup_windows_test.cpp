// The interrupt clean-up on Windows: its console handler, run in a program that installed it,
// ends the program's runs' jobs and removes its temporary directories before the program ends.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>

#include "command.hpp"
#include "path_text.hpp"
#include "test_timeouts.hpp"
#include "unique_handle_windows.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;

TEST(InterruptCleanupWindows, ItsHandlerEndsTheJobsAndRemovesTheTempDirs) {
    Command command(INTERRUPT_TARGET_WINDOWS_PATH);
    command.args({LEAVE_GRANDCHILD_WINDOWS_PATH}).timeout(k_generous_limit);
    const RunOutcome outcome = command.run_and_capture();
    EXPECT_FALSE(outcome.hit_time_limit);
    // What the system's handler ends an interrupted process with.
    EXPECT_EQ(outcome.exit_code,
              std::optional<std::int32_t>(static_cast<std::int32_t>(0xC000013Au)))
        << outcome.stderr_bytes;
    std::istringstream lines(outcome.stdout_bytes);
    std::string dir_text;
    DWORD grandchild = 0;
    ASSERT_TRUE(std::getline(lines, dir_text) && lines >> grandchild)
        << outcome.stdout_bytes << outcome.stderr_bytes;
    EXPECT_FALSE(std::filesystem::exists(path_of_text(dir_text)))
        << dir_text << " outlived the interrupt";
    const UniqueHandle left(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, grandchild));
    const bool ended = !left || ::WaitForSingleObject(left.get(), 0) == WAIT_OBJECT_0;
    if (!ended) {
        static_cast<void>(::TerminateProcess(left.get(), 1));
    }
    EXPECT_TRUE(ended) << "grandchild " << grandchild << " outlived the interrupt";
}

}  // namespace
}  // namespace support
