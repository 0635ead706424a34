// The append's lock through its seam: a second holder waits for the first.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "context_file.hpp"
#include "file_lock.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ContextFile open_context(const std::filesystem::path& path) {
    return *ContextFile::open(path, "live context", ContextFile::Writes::appended,
                              ContextFile::WhenMissing::create);
}

TEST(FileLockSeam, ASecondHolderWaitsUntilTheFirstClosesTheFile) {
    const TempDir dir;
    const auto path = dir.path() / "live_context.md";
    std::optional<ContextFile> first = open_context(path);
    ContextFile second = open_context(path);
    lock_exclusive(first->native(), path);
    std::atomic<bool> locked{false};
    std::thread waiter([&] {
        lock_exclusive(second.native(), path);
        locked = true;
    });
    // Long enough for an unexcluded lock to be taken many times over.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(locked) << "the second holder got the lock while the first held it";
    first.reset();
    waiter.join();
    EXPECT_TRUE(locked);
}

}  // namespace
}  // namespace vesk
