// How read_drop_file reads a drop: its read loop takes the drop whole however read hands it over
// (a few bytes at a time, interrupted, growing while it is read) and refuses one that grows past
// the cap; a drop replaced between lstat and open is judged by what open finds; and a FIFO or
// directory is refused without being opened. read_drop_file's table of calls stands in for read
// and lstat, to behave as a busy disk or a concurrent writer would.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "drop_file.hpp"
#include "errors.hpp"
#include "fd.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

/// Puts `call` in place of one of read_drop_file's calls for the life of the object.
template <typename Call>
class StandIn {
  public:
    StandIn(Call DropFileCalls::*member, Call call)
        : m_member(member), m_saved(std::exchange(drop_file_calls().*member, call)) {}
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;
    ~StandIn() { drop_file_calls().*m_member = m_saved; }

  private:
    Call DropFileCalls::*m_member;
    Call m_saved;
};

ssize_t read_three_bytes(int fd, void* buffer, std::size_t count) {
    return ::read(fd, buffer, std::min<std::size_t>(count, 3));
}

int g_reads = 0;

ssize_t read_interrupted_every_other_time(int fd, void* buffer, std::size_t count) {
    if (g_reads++ % 2 == 0) {
        errno = EINTR;
        return -1;
    }
    return ::read(fd, buffer, count);
}

/// What a concurrent writer appends between read_drop_file's fstat and its first read.
struct Growth {
    std::filesystem::path path;
    std::string appended;
};
Growth g_growth;

ssize_t read_after_growth(int fd, void* buffer, std::size_t count) {
    if (!g_growth.appended.empty()) {
        const int writer = ::open(g_growth.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_GE(writer, 0);
        EXPECT_EQ(::write(writer, g_growth.appended.data(), g_growth.appended.size()),
                  static_cast<ssize_t>(g_growth.appended.size()));
        ::close(writer);
        g_growth.appended.clear();
    }
    return ::read(fd, buffer, count);
}

class DropFileRead : public ::testing::Test {
  protected:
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
    const StandIn stand_in(&DropFileCalls::read, read_three_bytes);
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, m_body);
}

TEST_F(DropFileRead, RetriesAReadInterruptedBeforeAnyByte) {
    write_file(m_path, m_body);
    g_reads = 0;
    const StandIn stand_in(&DropFileCalls::read, read_interrupted_every_other_time);
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, m_body);
    EXPECT_GE(g_reads, 4) << "the stand-in was not used";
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
    g_growth = {m_path, std::string(row.appended, 'g')};
    const StandIn stand_in(&DropFileCalls::read, read_after_growth);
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
    [](const ::testing::TestParamInfo<GrowthRow>& row) { return row.param.name; });

TEST_F(DropFileRead, ReadsAnEmptyDrop) {
    write_file(m_path, "");
    const auto drop = read_drop_file(m_path, DropKind::commune);
    ASSERT_TRUE(drop.has_value());
    EXPECT_EQ(drop->body, "");
}

/// What takes the drop's place right after read_drop_file's lstat saw a regular file there.
enum class Replacement { nothing, symlink, directory, fifo };
Replacement g_replacement = Replacement::nothing;

int lstat_then_replace(const char* path, struct stat* st) {
    const int result = ::lstat(path, st);
    std::filesystem::remove(path);
    switch (g_replacement) {
        case Replacement::nothing:
            break;
        case Replacement::symlink:
            std::filesystem::create_symlink("/etc/hostname", path);
            break;
        case Replacement::directory:
            std::filesystem::create_directory(path);
            break;
        case Replacement::fifo:
            EXPECT_EQ(::mkfifo(path, 0600), 0);
            break;
    }
    return result;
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
    g_replacement = GetParam().replacement;
    const StandIn stand_in(&DropFileCalls::lstat, lstat_then_replace);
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
    [](const ::testing::TestParamInfo<ReplacementRow>& row) { return row.param.name; });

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
