// What a download finds after an append that was killed or torn, and what it keeps: the table
// of a live context file's content and its intent record, judged by the repair alone and by the
// next append. Library calls only, so that it runs wherever vesk does.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "live_context_append.hpp"
#include "live_context_append_fixture.hpp"
#include "live_context_check.hpp"
#include "scratch_files.hpp"

namespace vesk {
namespace {

using testing::LiveContextFile;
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

}  // namespace
}  // namespace vesk
