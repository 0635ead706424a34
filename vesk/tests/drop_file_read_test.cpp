// How read_drop_file reads a drop: its read loop takes the drop whole however read hands it over
// (a few bytes at a time, interrupted, growing while it is read) and refuses one that grows past
// the cap; a drop replaced between lstat and open is judged by what open finds; and a FIFO or
// directory is refused without being opened. The injected calls of system_call_faults.hpp make
// read and lstat behave as a busy disk or a concurrent writer would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "drop_file.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "system_call_faults.hpp"
#include "table_rows.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

using testing::faults::Call;

/// The drop's name, as the injected calls match it.
constexpr const char* k_drop_name = "/a1-commune.md";

/// Appends `appended` to the file at `path` as a concurrent writer would.
void append_to(const std::filesystem::path& path, const std::string& appended) {
    const Fd writer(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(writer.valid());
    EXPECT_EQ(::write(writer.get(), appended.data(), appended.size()),
              static_cast<ssize_t>(appended.size()));
}

class DropFileRead : public ::testing::Test {
  protected:
    testing::faults::Armed m_armed;
    TempDir m_dir;
    std::filesystem::path m_path = m_dir.path() / "a1-commune.md";
    // Every byte value, so that a lost or doubled piece shows.
    std::string m_body = [] {
        std::string bytes;
        for (int round = 0; round < 3; ++round) {
            for (int c = 0; c < 256; ++c) {
                bytes.push_back(static_cast<char>(c));
            }
        }
        return bytes;
    }();
};

TEST_F(DropFileRead, TakesTheBodyInAsManyPiecesAsReadGives) {
    write_file(m_path, m_body);
    testing::faults::shorten(Call::read, k_drop_name, 3);
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, m_body);
}

TEST_F(DropFileRead, RetriesAReadInterruptedBeforeAnyByte) {
    write_file(m_path, m_body);
    // Short reads as well, so that several reads are interrupted.
    testing::faults::shorten(Call::read, k_drop_name, 100);
    testing::faults::arm_every_other(Call::read, k_drop_name, EINTR, 1000);
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, m_body);
    EXPECT_GE(testing::faults::injected(Call::read), 4) << "too few reads were interrupted";
}

struct GrowthRow {
    const char* name;
    std::size_t initial;
    std::size_t appended;
    bool accepted;
};

class DropGrowingWhileRead : public DropFileRead,
                             public ::testing::WithParamInterface<GrowthRow> {};

TEST_P(DropGrowingWhileRead, IsReadWholeUpToTheCap) {
    const GrowthRow& row = GetParam();
    write_file(m_path, std::string(row.initial, 'i'));
    testing::faults::before_next(Call::read, k_drop_name,
                                 [&] { append_to(m_path, std::string(row.appended, 'g')); });
    if (row.accepted) {
        const auto drop = read_drop_file(m_path, DropKind::commune);
        ASSERT_TRUE(drop.has_value());
        EXPECT_EQ(drop->body, std::string(row.initial, 'i') + std::string(row.appended, 'g'));
    } else {
        try {
            read_drop_file(m_path, DropKind::commune);
            FAIL() << "a drop grown past the cap was read";
        } catch (const InputError& e) {
            EXPECT_NE(std::string(e.what()).find("grew past 1048576 bytes"), std::string::npos)
                << e.what();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DropGrowingWhileRead,
    ::testing::Values(GrowthRow{"FromEmpty", 0, 3000, true},
                      GrowthRow{"ManyTimesOver", 10, 5000, true},
                      GrowthRow{"ToExactlyTheCap", k_max_drop_bytes - 5, 5, true},
                      GrowthRow{"FromOneBelowToTheCap", k_max_drop_bytes - 1, 1, true},
                      GrowthRow{"OneBytePastTheCap", k_max_drop_bytes - 5, 6, false},
                      GrowthRow{"FromTheCap", k_max_drop_bytes, 1, false}),
    testing::row_name<GrowthRow>);

TEST_F(DropFileRead, ReadsAnEmptyDrop) {
    write_file(m_path, "");
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, "");
}

/// What takes the drop's place right after read_drop_file's lstat saw a regular file there.
enum class Replacement { nothing, symlink, directory, fifo };

void replace(const std::filesystem::path& path, Replacement replacement) {
    std::filesystem::remove(path);
    switch (replacement) {
        case Replacement::nothing:
            break;
        case Replacement::symlink:
            std::filesystem::create_symlink("/etc/hostname", path);
            break;
        case Replacement::directory:
            std::filesystem::create_directory(path);
            break;
        case Replacement::fifo:
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
    }
}

struct ReplacementRow {
    const char* name;
    Replacement replacement;
    const char* refusal;  ///< part of the InputError's message; nullptr: not pending
};

class DropReplacedAfterLstat : public DropFileRead,
                               public ::testing::WithParamInterface<ReplacementRow> {};

TEST_P(DropReplacedAfterLstat, IsJudgedByWhatOpenFinds) {
    write_file(m_path, "regular at first");
    testing::faults::after_next(Call::lstat, k_drop_name,
                                [&] { replace(m_path, GetParam().replacement); });
    if (GetParam().refusal == nullptr) {
        EXPECT_EQ(read_drop_file(m_path, DropKind::commune), std::nullopt);
        return;
    }
    try {
        read_drop_file(m_path, DropKind::commune);
        FAIL() << "read what replaced the drop";
    } catch (const InputError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().refusal), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, DropReplacedAfterLstat,
    ::testing::Values(ReplacementRow{"Removed", Replacement::nothing, nullptr},
                      ReplacementRow{"BySymlink", Replacement::symlink, "is a symbolic link"},
                      ReplacementRow{"ByDirectory", Replacement::directory, "not a regular file"},
                      ReplacementRow{"ByFifo", Replacement::fifo, "not a regular file"}),
    testing::row_name<ReplacementRow>);

/// Whether `path` was opened while read_drop_file looked at it (inotify's IN_OPEN on the path).
bool opened_by_read_drop_file(const std::filesystem::path& path) {
    const Fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    EXPECT_TRUE(watch.valid());
    EXPECT_GE(::inotify_add_watch(watch.get(), path.c_str(), IN_OPEN | IN_DONT_FOLLOW), 0);
    EXPECT_THROW(read_drop_file(path, DropKind::signoff), InputError);
    alignas(struct inotify_event) char buffer[4096];
    return ::read(watch.get(), buffer, sizeof buffer) > 0;
}

// Opening a FIFO wakes a writer waiting for a reader, and opening a device can have effects of
// its own: neither may be opened just to be refused.
TEST_F(DropFileRead, FifoAndDirectoryAreRefusedWithoutBeingOpened) {
    ASSERT_EQ(::mkfifo(m_path.c_str(), 0600), 0);
    EXPECT_FALSE(opened_by_read_drop_file(m_path)) << "the FIFO was opened";
    std::filesystem::remove(m_path);
    std::filesystem::create_directory(m_path);
    EXPECT_FALSE(opened_by_read_drop_file(m_path)) << "the directory was opened";
}

TEST_F(DropFileRead, AnEntryOnAPathThroughAFileIsNotPending) {
    write_file(m_dir.path() / "plain", "x");
    EXPECT_EQ(read_drop_file(m_dir.path() / "plain" / "a1-commune.md", DropKind::commune),
              std::nullopt);
}

}  // namespace
}  // namespace vesk
