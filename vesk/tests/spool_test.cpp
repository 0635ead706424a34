#include "spool.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <exception>
#include <latch>
#include <thread>
#include <vector>

#include "errors.hpp"
#include "expect_error.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;

/// Runs the sqlite3 shell on `db` with `sql`; its stdout.
std::string sqlite3_shell(const std::filesystem::path& db, const std::string& sql) {
    // The shell is a separate program reading the file the product wrote: the real reader's view.
    const testing::ChildResult r =
        testing::run_program({"sqlite3", "-batch", db.string(), sql}, "/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

TEST(Spool, CreatesSchemaInWalModeReadableByTheShell) {
    TempDir dir;
    const auto path = dir.path() / "veskery" / "a1" / "spool.db";
    {
        Spool spool = Spool::open(path, SpoolOpenMode::create_if_missing);
        EXPECT_EQ(spool.record_once("file_drop", "first", "k1").id, 1);
        EXPECT_EQ(spool.record_once("file_drop", "second", "k2").id, 2);
    }
    EXPECT_EQ(sqlite3_shell(path, "PRAGMA journal_mode;"), "wal\n");
    EXPECT_EQ(sqlite3_shell(path,
                            "SELECT id, body, delivered, type FROM messages WHERE "
                            "delivered = 0 ORDER BY id ASC;"),
              "1|first|0|file_drop\n2|second|0|file_drop\n");
}

TEST(Spool, SameKeyIsRecordedOnceAcrossConnections) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    const RecordResult first =
        Spool::open(path, SpoolOpenMode::create_if_missing).record_once("file_drop", "b", "key");
    EXPECT_TRUE(first.inserted);
    const RecordResult again =
        Spool::open(path, SpoolOpenMode::must_exist).record_once("file_drop", "b2", "key");
    EXPECT_FALSE(again.inserted);
    EXPECT_EQ(again.id, first.id);
    EXPECT_EQ(sqlite3_shell(path, "SELECT count(*), max(body) FROM messages;"), "1|b\n");
}

TEST(Spool, BodiesWithQuotesAndNulStayIntactThroughBinding) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    const std::string body = "it's \"quoted\"; DROP TABLE messages; --";
    Spool::open(path, SpoolOpenMode::create_if_missing).record_once("file_drop", body, "k");
    EXPECT_EQ(sqlite3_shell(path, "SELECT body FROM messages;"), body + "\n");
}

// Listeners started together with --setup all create the same new spool. Switching it to WAL
// takes a lock for which SQLite does not wait on its own; every opener must still succeed.
TEST(Spool, ManyOpenersCreateOneNewSpoolAtOnce) {
    constexpr int k_openers = 8;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TempDir dir;
        const auto path = dir.path() / "veskery" / "a1" / "spool.db";
        std::latch go(k_openers);
        std::vector<std::exception_ptr> failures(k_openers);
        std::vector<std::thread> openers;
        for (int i = 0; i < k_openers; ++i) {
            openers.emplace_back([&, i] {
                go.arrive_and_wait();
                try {
                    Spool::open(path, SpoolOpenMode::create_if_missing)
                        .record_once("file_drop", "b", "key");
                } catch (...) {
                    failures[i] = std::current_exception();
                }
            });
        }
        for (auto& opener : openers) {
            opener.join();
        }
        for (const auto& failure : failures) {
            EXPECT_NO_THROW(if (failure) std::rethrow_exception(failure));
        }
        EXPECT_EQ(sqlite3_shell(path, "PRAGMA journal_mode; SELECT count(*) FROM messages;"),
                  "wal\n1\n");
    }
}

TEST(Spool, MustExistRefusesAMissingSpoolAndCreatesNothing) {
    TempDir dir;
    const auto path = dir.path() / "veskery" / "a1" / "spool.db";
    EXPECT_THROW(Spool::open(path, SpoolOpenMode::must_exist), InputError);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "veskery"));
}

/// A path below the directory `root` (made canonical) whose full length is `length` bytes,
/// ending in a file name that starts with "spool"; no directory of it is created.
std::filesystem::path path_of_length(const std::filesystem::path& root, std::size_t length) {
    std::filesystem::path path = std::filesystem::canonical(root);
    while (length - path.native().size() > 150) {
        path /= std::string(99, 'd');
    }
    const std::size_t name = length - path.native().size() - 1;
    return path / ("spool" + std::string(name - 5, 'x'));
}

/// Whether SQLite itself, without vesk's check, opens (and creates) a database at `path`.
bool sqlite_opens(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    sqlite3* raw = nullptr;
    const int rc =
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_close_v2(raw);
    return rc == SQLITE_OK;
}

// The limit is SQLite's own: the longest path it opens is taken, one byte more is not.
TEST(SpoolPathLength, TheLimitIsWhereSQLiteStopsOpening) {
    TempDir dir;
    const std::size_t max = Spool::max_path_bytes();
    EXPECT_EQ(max, 504U) << "the default VFS's 512 bytes less 8 for \"-journal\"";
    for (const char* sub : {"a", "b", "c"}) {
        std::filesystem::create_directory(dir.path() / sub);
    }
    EXPECT_TRUE(sqlite_opens(path_of_length(dir.path() / "a", max)));
    EXPECT_FALSE(sqlite_opens(path_of_length(dir.path() / "b", max + 1)));

    const auto longest = path_of_length(dir.path() / "c", max);
    EXPECT_EQ(Spool::open(longest, SpoolOpenMode::create_if_missing)
                  .record_once("file_drop", "b", "k")
                  .id,
              1);
}

TEST(SpoolPathLength, ALongerPathIsRefusedWithBothLengthsAndNothingIsCreated) {
    TempDir dir;
    const std::size_t max = Spool::max_path_bytes();
    for (const SpoolOpenMode mode : {SpoolOpenMode::create_if_missing, SpoolOpenMode::must_exist}) {
        const auto path = path_of_length(dir.path(), max + 1);
        EXPECT_ERROR(Spool::open(path, mode), InputError,
                     fmt::format("{} is {} bytes long", path.string(), max + 1),
                     fmt::format("at most {} bytes", max), "512-byte path limit");
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

// SQLite resolves symbolic links before it measures, and so does the check: a short path
// through a link to a deep directory is as long as the directory's own path.
TEST(SpoolPathLength, IsMeasuredWithSymbolicLinksResolved) {
    TempDir dir;
    const auto deep = path_of_length(dir.path(), Spool::max_path_bytes() - 2);
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory_symlink(deep, dir.path() / "s");
    const auto through_link = dir.path() / "s" / "spool.db";
    ASSERT_LT(through_link.native().size(), Spool::max_path_bytes());
    EXPECT_THROW(Spool::open(through_link, SpoolOpenMode::create_if_missing), InputError);
    EXPECT_TRUE(std::filesystem::is_empty(deep));
    EXPECT_FALSE(sqlite_opens(through_link));
}

}  // namespace
}  // namespace vesk
