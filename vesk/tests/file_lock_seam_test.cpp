// The append's lock through its seam: a second holder waits for the first, and the lock keeps
// nobody from reading the file (Windows locks are mandatory for the bytes they cover).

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

TEST(FileLockSeam, TheFileStaysReadableAndWritableWhileLocked) {
    const TempDir dir;
    const auto path = dir.path() / "live_context.md";
    testing::write_file(path, "earlier\n");
    ContextFile holder = open_context(path);
    lock_exclusive(holder.native(), path);
    EXPECT_EQ(testing::read_file(path), "earlier\n");
    ContextFile other = open_context(path);
    other.append("notes\n");
    EXPECT_EQ(testing::read_file(path), "earlier\nnotes\n");
}

}  // namespace
}  // namespace vesk
