// The job a child runs in: it lists the child and what the child started, and ending it leaves
// nothing running.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include "job_child_windows.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "environment_block_windows.hpp"
#include "test_timeouts.hpp"
#include "unique_handle_windows.hpp"

namespace support {
namespace {

using namespace std::chrono_literals;
using test_common::k_safety_net;

/// The null device, inheritable: the standard streams of a child whose outputs nobody reads.
UniqueHandle null_device() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                      OPEN_EXISTING, 0, nullptr));
}

/// The job's processes once it holds `count` of them, or what it holds when the safety net
/// passes first.
std::vector<ProcessId> processes_once(const JobChild& child, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + k_safety_net;
    std::vector<ProcessId> ids = child.processes();
    while (ids.size() < count && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(10ms);
        ids = child.processes();
    }
    return ids;
}

TEST(JobChild, ListsTheChildAndWhatItStartedAndEndsThemAll) {
    const UniqueHandle null = null_device();
    ASSERT_TRUE(null.valid());
    JobSpawnRequest request{LEAVE_GRANDCHILD_WINDOWS_PATH,
                            {"hang"},
                            environment_block(child_environment({}, {})),
                            std::nullopt,
                            null.get(),
                            null.get(),
                            null.get()};
    const JobChild child = JobChild::spawn(request);
    const std::vector<ProcessId> running = processes_once(child, 2);
    ASSERT_EQ(running.size(), 2u);
    EXPECT_NE(std::find(running.begin(), running.end(), child.pid()), running.end());
    EXPECT_FALSE(child.wait_until_empty(0ms)) << "the job is empty while its processes run";

    child.kill();
    EXPECT_TRUE(child.wait_until_empty(k_safety_net));
    EXPECT_EQ(child.processes(), std::vector<ProcessId>{});
    EXPECT_TRUE(child.wait_until_empty(0ms)) << "an empty job waits again";
}

}  // namespace
}  // namespace support
