// The append's system calls failing where a healthy disk never makes them fail (a sync, a cut
// back, an fstat, a read or write of the intent record), through the injected failures of
// system_call_faults.hpp: each failure is reported with its own error and the path it concerns,
// and the file is left as it was, or as the next download repairs it.

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "append_intent.hpp"
#include "content_hash.hpp"
#include "expect_error.hpp"
#include "fd.hpp"
#include "live_context_append.hpp"
#include "live_context_check.hpp"
#include "system_call_faults.hpp"
#include "table_rows.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::read_file;
using testing::recorded_intent;
using testing::TempDir;
using testing::faults::Call;

const std::string k_earlier = "## earlier section\n\nkept\n\n";
const std::string k_text = "## the failing append\n\n" + std::string(5000, 't') + "\n\n";

/// Whether `path` was synced since the injected calls were last reset.
bool synced(const std::filesystem::path& path) {
    const auto all = testing::faults::synced();
    return std::find(all.begin(), all.end(), path.string()) != all.end();
}

class AppendFaults : public ::testing::Test {
  protected:
    void SetUp() override {
        std::filesystem::create_directories(m_path.parent_path());
        append_whole(m_path, k_earlier);
        testing::faults::reset();
    }

    testing::faults::Armed m_armed;
    TempDir m_dir;
    std::filesystem::path m_path = m_dir.path() / "a1" / "live_context.md";
};

/// One call that fails during an append; the append must fail with it and change nothing.
struct CallFault {
    const char* name;
    Call call;
    const char* suffix;   ///< of the file the call fails on
    int skip;             ///< calls on that file that go through first
    const char* message;  ///< the call as the error names it, before the path
    bool on_record;       ///< the path named is the intent record's, not the file's
};

[[maybe_unused]] void PrintTo(const CallFault& row, std::ostream* out) {
    *out << row.name;
}

class AppendCallFault : public AppendFaults, public ::testing::WithParamInterface<CallFault> {};

TEST_P(AppendCallFault, IsReportedAndTheFileIsAsBefore) {
    const CallFault& row = GetParam();
    testing::faults::arm(row.call, row.suffix, EIO, 1, row.skip);
    const auto named = row.on_record ? intent_record_path(m_path) : m_path;
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::io_error,
                        std::string(row.message) + " " + named.string());
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier) << read_file(m_path).size() << " bytes";
    // A record that names the failed append may stay (it failed before a byte of the text was
    // written); the next download finds nothing of it to keep.
    repair_torn_append(m_path);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendCallFault,
    ::testing::Values(
        CallFault{"fstat_at_open", Call::fstat, "/live_context.md", 0, "fstat", false},
        CallFault{"fstat_of_the_length_before", Call::fstat, "/live_context.md", 1, "fstat", false},
        CallFault{"fstat_of_the_record", Call::fstat, ".intent", 0, "fstat", true},
        CallFault{"sync_of_the_text", Call::fdatasync, "/live_context.md", 0, "sync", false},
        CallFault{"sync_of_the_record", Call::fdatasync, ".intent", 0, "sync", true},
        CallFault{"read_of_the_record", Call::pread, ".intent", 0, "read", true},
        CallFault{"write_of_the_record", Call::pwrite, ".intent", 0, "write", true}),
    testing::row_name<CallFault>);

// The cut back after a failed sync is synced itself, before the record is cleared: a power cut
// must not bring back the cut bytes with a record that no longer names them.
TEST_F(AppendFaults, TheCutBackAfterAFailedSyncIsSynced) {
    testing::faults::arm(Call::fdatasync, "/live_context.md", EIO);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::io_error,
                        "sync " + m_path.string());
    EXPECT_TRUE(synced(m_path)) << "the cut back was not synced";
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// Where the file system cannot reserve space, the append goes on without: a write that fails
// part way is cut back all the same.
TEST_F(AppendFaults, AFileSystemThatCannotReserveStillAppends) {
    for (const int error : {EOPNOTSUPP, ENOSYS}) {
        testing::faults::arm(Call::fallocate, "/live_context.md", error);
        append_whole(m_path, k_text);
        testing::faults::reset();
    }
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text + k_text);
}

TEST_F(AppendFaults, AReservationRefusedForLackOfSpaceFailsTheAppend) {
    testing::faults::arm(Call::fallocate, "/live_context.md", ENOSPC);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::no_space_on_device,
                        fmt::format("reserve {} bytes in {}", k_text.size(), m_path.string()));
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// The record's copy of the text needs room as well; a disk without it fails the append before
// any byte is written, and the space reserved in the file for the text is given back.
TEST_F(AppendFaults, NoRoomForTheCopyOfTheTextFailsTheAppend) {
    const auto blocks = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(m_path.c_str(), &st), 0);
        return st.st_blocks;
    };
    const auto before = blocks();
    testing::faults::arm(Call::fallocate, ".intent", ENOSPC);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::no_space_on_device,
                        fmt::format("reserve {} bytes in {}", k_intent_record_bytes + k_text.size(),
                                    intent_record_path(m_path).string()));
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    EXPECT_EQ(blocks(), before) << "the space reserved for the text stayed";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// The cut that gives that space back is made again when a signal interrupts it.
TEST_F(AppendFaults, TheSpaceIsGivenBackAfterAnInterruptedCut) {
    struct stat st {};
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    const auto before = st.st_blocks;
    testing::faults::arm(Call::fallocate, ".intent", ENOSPC);
    testing::faults::arm(Call::ftruncate, "/live_context.md", EINTR, 2);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::no_space_on_device, "reserve",
                        intent_record_path(m_path).string());
    EXPECT_EQ(testing::faults::injected(Call::ftruncate), 2);
    testing::faults::reset();
    ASSERT_EQ(::stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_blocks, before) << "the space reserved for the text stayed";
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// A call that a signal interrupts (EINTR) is made again: the append and the repair go on.
struct Interruption {
    const char* name;
    Call call;
    const char* suffix;
};

[[maybe_unused]] void PrintTo(const Interruption& row, std::ostream* out) {
    *out << row.name;
}

class AppendInterrupted : public AppendFaults,
                          public ::testing::WithParamInterface<Interruption> {};

TEST_P(AppendInterrupted, IsCarriedOn) {
    const Interruption& row = GetParam();
    // A torn append for the repair to find, so that every call of the append is made.
    const std::string torn = k_earlier + k_text.substr(0, 100);
    testing::write_file(m_path, torn);
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    testing::faults::arm(row.call, row.suffix, EINTR, 2);
    append_whole(m_path, k_text);
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, AppendInterrupted,
    ::testing::Values(Interruption{"read_of_the_record", Call::pread, ".intent"},
                      Interruption{"write_of_the_record", Call::pwrite, ".intent"},
                      Interruption{"read_of_the_file", Call::pread, "/live_context.md"},
                      Interruption{"sync_of_the_file", Call::fdatasync, "/live_context.md"},
                      Interruption{"sync_of_the_record", Call::fdatasync, ".intent"},
                      Interruption{"cut_back", Call::ftruncate, "/live_context.md"},
                      Interruption{"reservation", Call::fallocate, "/live_context.md"},
                      Interruption{"lock", Call::flock, "/live_context.md"}),
    testing::row_name<Interruption>);

// A lock that cannot be taken (the kernel is out of lock records) fails the append or the repair
// before anything is read or written; taken again, the next one goes on.
TEST_F(AppendFaults, ALockThatFailsIsReportedAndChangesNothing) {
    const std::string torn = k_earlier + k_text.substr(0, 100);
    testing::write_file(m_path, torn);
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    testing::faults::arm(Call::flock, "/live_context.md", ENOLCK);
    EXPECT_SYSTEM_ERROR(repair_torn_append(m_path), std::errc::no_lock_available,
                        "flock " + m_path.string());
    testing::faults::arm(Call::flock, "/live_context.md", ENOLCK);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::no_lock_available,
                        "flock " + m_path.string());
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == torn);
    ASSERT_NE(recorded_intent(m_path), std::nullopt);
    append_whole(m_path, k_text);
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text);
}

// The record read and written a few bytes at a time is still the whole record, at its place.
TEST_F(AppendFaults, ShortReadsAndWritesOfTheRecordAreCarriedOn) {
    testing::faults::shorten(Call::pwrite, ".intent", 7);
    testing::faults::shorten(Call::pread, ".intent", 5);
    // A torn append to find, so that the record is read and acted on.
    testing::write_file(m_path, k_earlier + k_text.substr(0, 100));
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    repair_torn_append(m_path);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    testing::faults::shorten(Call::write, "/live_context.md", 10);
    append_whole(m_path, k_text);
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text);
    EXPECT_EQ(read_file(intent_record_path(m_path)), no_intent_record());
}

// A write that takes one byte at a time is progress too, down to the last byte.
TEST_F(AppendFaults, WritesOfOneByteAreCarriedOn) {
    testing::faults::shorten(Call::pwrite, ".intent", 1);
    testing::faults::shorten(Call::write, "/live_context.md", 1);
    append_whole(m_path, k_text);
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text);
    EXPECT_EQ(read_file(intent_record_path(m_path)), no_intent_record());
}

// The clear drops the record's copy of the text; should that cut fail, the append still
// succeeds (the record says "none", so the copy is never read), and the next clear drops it.
// An interrupted cut is made again.
TEST_F(AppendFaults, ACopyThatCannotBeCutIsDroppedByTheNextClear) {
    const auto record = intent_record_path(m_path);
    testing::faults::arm(Call::ftruncate, ".intent", EIO);
    append_whole(m_path, k_text);
    EXPECT_EQ(testing::faults::injected(Call::ftruncate), 1);
    EXPECT_EQ(read_file(record), no_intent_record() + k_text);
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text);

    testing::faults::arm(Call::ftruncate, ".intent", EINTR, 2);
    append_whole(m_path, k_text);
    EXPECT_EQ(testing::faults::injected(Call::ftruncate), 3);
    EXPECT_EQ(read_file(record), no_intent_record());
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text + k_text);
}

// A file that reads shorter than its length says (another writer cut it meanwhile, without the
// lock) cannot be told to end in the recorded append's own text: it is left as it is.
TEST_F(AppendFaults, AFileThatReadsShortIsLeftAsItIs) {
    const std::string torn = k_earlier + k_text.substr(0, 100);
    testing::write_file(m_path, torn);
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    // Interrupted first: the end of the file is still the end after an EINTR.
    testing::faults::arm(Call::pread, "/live_context.md", EINTR);
    testing::faults::shorten(Call::pread, "/live_context.md", 0);
    EXPECT_EQ(repair_torn_append(m_path), RepairOutcome::left_as_it_is);
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == torn);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// The same for a file long enough to hold the whole append: what it reads cannot be told to be
// the append, so nothing is cut (and a read that returns nothing ends the reading).
TEST_F(AppendFaults, AWholeAppendThatReadsShortIsLeftAsItIs) {
    const std::string whole = k_earlier + k_text;
    testing::write_file(m_path, whole);
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    // Every read returns nothing; after 100 of them, one fails with EIO.
    testing::faults::stop_after(Call::pread, "/live_context.md", 0, 0);
    EXPECT_EQ(repair_torn_append(m_path), RepairOutcome::left_as_it_is);
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == whole);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// A record that takes no byte after an interrupted write is a failed append, not a loop.
TEST_F(AppendFaults, ARecordThatTakesNoByteFailsTheAppend) {
    testing::faults::arm(Call::pwrite, ".intent", EINTR);
    testing::faults::shorten(Call::pwrite, ".intent", 0);
    EXPECT_ERROR(append_whole(m_path, k_text), std::system_error,
                 "write " + intent_record_path(m_path).string());
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// An append killed after its reservation and before its first byte leaves the file at its old
// length with space reserved past its end: the repair gives that space back.
TEST_F(AppendFaults, TheRepairFreesTheSpaceReservedPastTheEnd) {
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    const auto blocks = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(m_path.c_str(), &st), 0);
        return st.st_blocks;
    };
    const auto before = blocks();
    {
        const Fd fd(::open(m_path.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        if (::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(k_earlier.size()),
                        1 << 20) != 0) {
            GTEST_SKIP() << "this file system reserves no space: " << std::strerror(errno);
        }
    }
    ASSERT_GT(blocks(), before);
    repair_torn_append(m_path);
    EXPECT_EQ(blocks(), before);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// After an interrupted write, a write that writes nothing is still reported as such. (An
// append that took the 0 for progress would not loop forever: the injected write fails with
// EIO after 100 of them, and the error is not this one.)
TEST_F(AppendFaults, AWriteOfNothingAfterAnInterruptionIsAnError) {
    testing::faults::arm(Call::write, "/live_context.md", EINTR);
    testing::faults::stop_after(Call::write, "/live_context.md", 0, 0);
    EXPECT_ERROR(append_whole(m_path, k_text), std::runtime_error,
                 "write " + m_path.string() + ": no byte written");
    EXPECT_EQ(testing::faults::injected(Call::write), 2) << "not interrupted, then nothing";
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// A successful append has synced its text before it returns.
TEST_F(AppendFaults, ASuccessfulAppendIsSynced) {
    append_whole(m_path, k_text);
    EXPECT_TRUE(synced(m_path));
}

// When the cut back fails as well, both failures are reported, and the record still names the
// append, so that the next download cuts it back.
TEST_F(AppendFaults, ACutBackThatFailsIsLeftToTheNextDownload) {
    // The text's write stops with an I/O error after 100 bytes, and so does the cut back.
    testing::faults::stop_after(Call::write, "/live_context.md", 100, EIO);
    testing::faults::arm(Call::ftruncate, "/live_context.md", EIO);
    EXPECT_ERROR(append_whole(m_path, k_text), std::runtime_error, "write " + m_path.string(),
                 "cutting the partial append back failed as well", "cut back " + m_path.string(),
                 "the next download cuts it back");
    testing::faults::reset();
    EXPECT_EQ(read_file(m_path), k_earlier + k_text.substr(0, 100));
    ASSERT_NE(recorded_intent(m_path), std::nullopt);

    repair_torn_append(m_path);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// The record and its copy written a hundred bytes at a time are whole and in their places: the
// next download tells the torn tail by them and cuts it back.
TEST_F(AppendFaults, ARecordWrittenInPiecesStillTellsTheTornTail) {
    testing::faults::shorten(Call::pwrite, ".intent", 100);
    testing::faults::stop_after(Call::write, "/live_context.md", 100, EIO);
    testing::faults::arm(Call::ftruncate, "/live_context.md", EIO);
    EXPECT_ERROR(append_whole(m_path, k_text), std::runtime_error, "write " + m_path.string(),
                 "cutting the partial append back failed as well");
    testing::faults::reset();
    EXPECT_TRUE(read_file(intent_record_path(m_path)).substr(k_intent_record_bytes) == k_text);
    EXPECT_EQ(repair_torn_append(m_path), RepairOutcome::cut_back);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
}

// A download that finds a torn append but cannot read the file or the record to judge it
// reports that and changes nothing; once the disk reads again, the next one repairs.
struct RepairFault {
    const char* name;
    const char* suffix;
    int times;  ///< on the record: the look without the lock reads it first
    int skip;   ///< reads that go through first (the copy follows the looks at the record)
    bool on_record;
};

[[maybe_unused]] void PrintTo(const RepairFault& row, std::ostream* out) {
    *out << row.name;
}

class RepairReadFault : public AppendFaults, public ::testing::WithParamInterface<RepairFault> {};

TEST_P(RepairReadFault, IsReportedAndTheNextRepairCutsBack) {
    const RepairFault& row = GetParam();
    // A torn append one byte short: only reading it, and the record's copy of the text, tells
    // that it is the append's own.
    const std::string torn = k_earlier + k_text.substr(0, k_text.size() - 1);
    testing::write_file(m_path, torn);
    testing::write_intent_record(m_path, k_earlier.size(), k_text);
    testing::faults::arm(Call::pread, row.suffix, EIO, row.times, row.skip);
    const auto named = row.on_record ? intent_record_path(m_path) : m_path;
    EXPECT_SYSTEM_ERROR(repair_torn_append(m_path), std::errc::io_error, "read " + named.string());
    testing::faults::reset();
    EXPECT_TRUE(read_file(m_path) == torn);

    repair_torn_append(m_path);
    EXPECT_TRUE(read_file(m_path) == k_earlier);
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Table, RepairReadFault,
                         ::testing::Values(RepairFault{"the_file", "/live_context.md", 1, 0, false},
                                           RepairFault{"the_record", ".intent", 2, 0, true},
                                           RepairFault{"the_copy_of_the_text", ".intent", 1, 2,
                                                       true}),
                         testing::row_name<RepairFault>);

/// A directory without a live context file yet.
class AppendDirectories : public ::testing::Test {
  protected:
    testing::faults::Armed m_armed;
    TempDir m_dir;
    std::filesystem::path m_path = m_dir.path() / "live_context.md";
};

// The first append syncs the directory that holds the new file and its record; a failure to
// sync it fails the append.
TEST_F(AppendDirectories, TheNewFilesEntriesAreSynced) {
    append_whole(m_path, k_earlier);
    EXPECT_TRUE(synced(m_dir.path())) << "the directory of the new file was not synced";
}

// A record made for a file that was there already is a new entry of the directory as well.
TEST_F(AppendDirectories, ANewRecordBesideAnOldFileIsSynced) {
    testing::write_file(m_path, k_earlier);
    testing::faults::reset();
    append_whole(m_path, k_text);
    EXPECT_TRUE(synced(m_dir.path())) << "the directory of the new record was not synced";
}

// Once the file and its record are there, an append makes no entry, so it syncs no directory: a
// sync of the directory on every append would cost a journal commit each time.
TEST_F(AppendDirectories, AnAppendToFilesThatAreThereSyncsNoDirectory) {
    append_whole(m_path, k_earlier);
    testing::faults::reset();
    append_whole(m_path, k_text);
    EXPECT_FALSE(synced(m_dir.path())) << "the directory was synced again";
    EXPECT_TRUE(synced(m_path));
}

// Another download that creates the file between this one's look and its own create wins the
// create: this one opens that file and appends after what the other wrote.
TEST_F(AppendDirectories, AFileCreatedMeanwhileIsAppendedTo) {
    testing::faults::after_next(Call::open, "/live_context.md",
                                [&] { testing::write_file(m_path, k_earlier); });
    append_whole(m_path, k_text);
    EXPECT_TRUE(read_file(m_path) == k_earlier + k_text) << read_file(m_path).size() << " bytes";
    EXPECT_EQ(recorded_intent(m_path), std::nullopt);
}

// A create that fails (here: no inode left) is reported, not tried again.
TEST_F(AppendDirectories, AFailedCreateIsReported) {
    testing::faults::arm(Call::open, "/live_context.md", ENOSPC, 1, 1);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_text), std::errc::no_space_on_device,
                        "open " + m_path.string());
    EXPECT_EQ(testing::faults::injected(Call::open), 1);
    EXPECT_FALSE(std::filesystem::exists(m_path));
}

TEST_F(AppendDirectories, AFailedDirectorySyncFailsTheAppend) {
    testing::faults::arm(Call::fsync, m_dir.path().string(), EIO);
    EXPECT_SYSTEM_ERROR(append_whole(m_path, k_earlier), std::errc::io_error,
                        "sync directory " + m_dir.path().string());
    EXPECT_EQ(read_file(m_path), "");
}

}  // namespace
}  // namespace vesk
