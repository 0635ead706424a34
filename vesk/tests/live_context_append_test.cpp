// The all-or-nothing append of the live context file, driven directly, without injected calls:
// what the next download makes of the intent record it finds, and the repair's refusals and
// lock. Appends whose write fails or that are killed part way are in
// live_context_append_write_faults_test.cpp and live_context_append_kill_test.cpp.

#include "live_context_append.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "errors.hpp"
#include "expect_error.hpp"
#include "fd.hpp"
#include "live_context_append_fixture.hpp"
#include "live_context_check.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::k_earlier;
using testing::k_text;
using testing::LiveContextFile;
using testing::read_file;
using testing::recorded_intent;
using testing::write_file;

TEST_F(LiveContextFile, RepairWithoutAFileOrRecordCreatesNothing) {
    repair_torn_append(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_dir.path() / "agents"));
    std::filesystem::create_directories(m_path.parent_path());
    write_file(intent_record_path(m_path), intent_record({4, 8, 0}));
    repair_torn_append(m_path);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(LiveContextFile, RefusesAnIntentRecordThatIsASymlink) {
    append_whole(m_path, k_earlier);
    const auto elsewhere = m_dir.path() / "elsewhere";
    write_file(elsewhere, "keep");
    std::filesystem::remove(intent_record_path(m_path));
    std::filesystem::create_symlink(elsewhere, intent_record_path(m_path));
    EXPECT_THROW(append_whole(m_path, k_text), InputError);
    // The repair's first look, without the lock, does not take it for a missing record.
    EXPECT_THROW(repair_torn_append(m_path), InputError);
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_TRUE(content() == k_earlier);
}

// A live context file or record that is not a regular file is refused, and named: a FIFO (which
// opens for reading and writing) is no file to append to, and a directory does not open.
TEST_F(LiveContextFile, RefusesWhatIsNotARegularFile) {
    std::filesystem::create_directories(m_path.parent_path());
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_ERROR(append_whole(m_path, k_text), InputError,
                 "live context " + m_path.string() + " is not a regular file");
    std::filesystem::remove(m_path);
    std::filesystem::create_directory(m_path);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::is_a_directory,
                        "open " + m_path.string());
    std::filesystem::remove(m_path);

    const auto record = intent_record_path(m_path);
    ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0);
    EXPECT_ERROR(append_whole(m_path, k_text), InputError,
                 "live context intent record " + record.string() + " is not a regular file");
    EXPECT_EQ(content(), "");
}

// The repair takes the file's lock as an append does: while another holds it, nothing is cut.
TEST_F(LiveContextFile, TheRepairWaitsForTheLock) {
    append_whole(m_path, k_earlier);
    write_file(m_path, k_earlier + k_text.substr(0, 100));
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    const Fd held(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    std::thread repair([&] { repair_torn_append(m_path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(content(), k_earlier + k_text.substr(0, 100)) << "cut back under another's lock";
    ASSERT_EQ(::flock(held.get(), LOCK_UN), 0);
    repair.join();
    EXPECT_TRUE(content() == k_earlier);
}

}  // namespace
}  // namespace vesk
