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

/// What a download finds after a crash: the file's content and its intent record.
struct FoundAfterCrash {
    const char* name;
    std::string file;
    std::string record;
    std::string kept;  ///< what the repair leaves
    RepairOutcome outcome;
};

void PrintTo(const FoundAfterCrash& row, std::ostream* os) {
    *os << row.name;
}

std::vector<FoundAfterCrash> found_after_crash() {
    using enum RepairOutcome;
    // The append of "BBBBBBBB" after "AAAA" was under way: the record and the copy of the text.
    const std::string record = intent_record({4, 8, content_hash("BBBBBBBB")});
    const std::string set = record + "BBBBBBBB";
    // A text that the repair reads in two chunks, the second of one byte (it reads 64 KiB at
    // a time), no two of them alike.
    std::string long_text;
    for (std::size_t i = 0; i < 64 * 1024 + 1; ++i) {
        long_text.push_back(static_cast<char>('a' + i % 23));
    }
    const std::string long_set =
        intent_record({4, long_text.size(), content_hash(long_text)}) + long_text;
    return {
        {"no_append_under_way", "AAAABBB", no_intent_record(), "AAAABBB", nothing_under_way},
        {"torn_tail", "AAAABBB", set, "AAAA", cut_back},
        {"nothing_written_yet", "AAAA", set, "AAAA", cut_back},
        {"whole_append_not_cleared", "AAAABBBBBBBB", set, "AAAABBBBBBBB", kept_whole},
        {"whole_append_then_more", "AAAABBBBBBBBCC", set, "AAAABBBBBBBBCC", kept_whole},
        {"shortened_by_someone_since", "AA", set, "AA", shortened_since},
        // A record torn by a power cut was never synced, so its append never began.
        {"torn_record", "AAAABBB", set.substr(0, 40) + no_intent_record().substr(40), "AAAABBB",
         nothing_under_way},
        {"empty_record", "AAAABBB", "", "AAAABBB", nothing_under_way},
        // Bytes after the recorded length that are not a start of the text are someone else's
        // (written without the lock after the kill): they stay, and so does the torn tail.
        {"same_length_other_bytes", "AAAAXBBBBBBB", set, "AAAAXBBBBBBB", left_as_it_is},
        {"starts_like_the_text_then_differs", "AAAABBBX", set, "AAAABBBX", left_as_it_is},
        {"other_text_after_nothing_written", "AAAAnotes", set, "AAAAnotes", left_as_it_is},
        {"torn_tail_then_other_text", "AAAABBBnotes", set, "AAAABBBnotes", left_as_it_is},
        {"longer_than_the_text", "AAAABBBBBBBnotes", set, "AAAABBBBBBBnotes", left_as_it_is},
        // A copy that is not the recorded text tells nothing: nothing is cut on a guess.
        {"copy_with_another_hash", "AAAABBB", record + "BBBBBBBC", "AAAABBB", left_as_it_is},
        {"copy_cut_short", "AAAABBB", record + "BBBBBBB", "AAAABBB", left_as_it_is},
        {"no_copy", "AAAABBB", record, "AAAABBB", left_as_it_is},
        // An empty tail needs no copy to judge: the cut only frees the space reserved past it.
        {"no_copy_nothing_written_yet", "AAAA", record, "AAAA", cut_back},
        // Only the copy's first `size` bytes are the text (a longer copy that an earlier clear
        // could not cut short).
        {"copy_with_more_after_it", "AAAABBB", set + "stale", "AAAA", cut_back},
        // Read in more than one chunk: the whole append is still told by its hash.
        {"whole_append_longer_than_a_chunk", "AAAA" + long_text, long_set, "AAAA" + long_text,
         kept_whole},
        {"torn_append_longer_than_a_chunk", "AAAA" + long_text.substr(0, 64 * 1024), long_set,
         "AAAA", cut_back},
    };
}

class RepairDecides : public LiveContextFile,
                      public ::testing::WithParamInterface<FoundAfterCrash> {};

TEST_P(RepairDecides, WhatToKeep) {
    const FoundAfterCrash& found = GetParam();
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, found.file);
    write_file(intent_record_path(m_path), found.record);
    EXPECT_EQ(repair_torn_append(m_path), found.outcome);
    EXPECT_EQ(content(), found.kept);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
    EXPECT_EQ(append_whole(m_path, "next\n"), RepairOutcome::nothing_under_way);
    EXPECT_EQ(content(), found.kept + "next\n");
}

// The repair that an append makes first judges the same way, and says what it did.
TEST_P(RepairDecides, TheNextAppendJudgesAlike) {
    const FoundAfterCrash& found = GetParam();
    std::filesystem::create_directories(m_path.parent_path());
    write_file(m_path, found.file);
    write_file(intent_record_path(m_path), found.record);
    EXPECT_EQ(append_whole(m_path, "next\n"), found.outcome);
    EXPECT_EQ(content(), found.kept + "next\n");
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, RepairDecides, ::testing::ValuesIn(found_after_crash()),
                         [](const ::testing::TestParamInfo<FoundAfterCrash>& row) {
                             return std::string(row.param.name);
                         });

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
