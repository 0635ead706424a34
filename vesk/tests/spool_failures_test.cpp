// A spool's less common paths: a file that is not a database, an insert that SQLite refuses,
// a directory that cannot be made, and what a closed spool leaves beside it.

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <system_error>

#include "expect_error.hpp"
#include "spool.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::write_file;

/// Runs the sqlite3 shell on `db` with `sql`; its stdout.
std::string sqlite3_shell(const std::filesystem::path& db, const std::string& sql) {
    const testing::ChildResult r =
        testing::run_program({"sqlite3", "-batch", db.string(), sql}, "/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
}

// Not a database is no lock to wait for: the open fails at once, not after the busy timeout.
TEST(SpoolFailures, AFileThatIsNotADatabaseFailsAtOnce) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    write_file(path, std::string(4096, 'x'));
    for (const SpoolOpenMode mode : {SpoolOpenMode::must_exist, SpoolOpenMode::create_if_missing}) {
        const auto started = std::chrono::steady_clock::now();
        EXPECT_ERROR(Spool::open(path, mode), std::runtime_error, "spool " + path.string(),
                     "file is not a database");
        EXPECT_LT(std::chrono::steady_clock::now() - started, Spool::k_busy_timeout / 2);
    }
    EXPECT_EQ(testing::read_file(path), std::string(4096, 'x'));
}

// A database that is some other program's (a messages table of another shape) is refused when it
// is opened, with SQLite's own reason, not at the first event.
TEST(SpoolFailures, ADatabaseOfAnotherSchemaIsRefusedAtOpen) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    sqlite3_shell(path, "CREATE TABLE messages (text TEXT);");
    EXPECT_ERROR(Spool::open(path, SpoolOpenMode::must_exist), std::runtime_error,
                 "spool " + path.string() + ": ", "no such column: delivered");
}

// An insert that fails leaves no transaction open: the next event of the same connection is
// recorded.
TEST(SpoolFailures, AFailedInsertIsRolledBack) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    Spool spool = Spool::open(path, SpoolOpenMode::create_if_missing);
    // A trigger stands for whatever makes SQLite refuse the row (a full disk, a constraint).
    sqlite3_shell(path,
                  "CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.body = 'refused' "
                  "BEGIN SELECT RAISE(ABORT, 'refused by the trigger'); END;");
    EXPECT_ERROR(spool.record_once("file_drop", "refused", "k1"), std::runtime_error,
                 "spool " + path.string(), "insert", "refused by the trigger");
    const RecordResult next = spool.record_once("file_drop", "accepted", "k2");
    EXPECT_TRUE(next.inserted);
    EXPECT_EQ(sqlite3_shell(path, "SELECT body FROM messages;"), "accepted\n");
}

TEST(SpoolFailures, ADirectoryThatCannotBeMadeIsNamed) {
    TempDir dir;
    write_file(dir.path() / "veskery", "a file where the directory goes");
    const auto path = dir.path() / "veskery" / "a1" / "spool.db";
    EXPECT_ERROR(Spool::open(path, SpoolOpenMode::create_if_missing), std::system_error,
                 "create directory " + (dir.path() / "veskery" / "a1").string());
}

// Closing does not copy the log into the database (that would sync both at the end of every
// listener run): the log stays beside it, and every event is read from there.
TEST(SpoolFailures, ClosingLeavesTheWriteAheadLogInPlace) {
    TempDir dir;
    const auto path = dir.path() / "spool.db";
    Spool::open(path, SpoolOpenMode::create_if_missing).record_once("file_drop", "kept", "k");
    const auto wal = dir.path() / "spool.db-wal";
    ASSERT_TRUE(std::filesystem::exists(wal));
    EXPECT_GT(std::filesystem::file_size(wal), 0U);
    EXPECT_EQ(sqlite3_shell(path, "SELECT body FROM messages;"), "kept\n");
}

/// The descriptors of this process open on `path`.
int descriptors_on(const std::filesystem::path& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(entry.path(), ec) == path) {
            ++count;
        }
    }
    return count;
}

// A spool that goes away closes its database: a listener that opens several leaves no
// descriptor behind.
TEST(SpoolFailures, ASpoolThatGoesAwayClosesItsDatabase) {
    TempDir dir;
    const auto path = std::filesystem::canonical(dir.path()) / "spool.db";
    {
        Spool spool = Spool::open(path, SpoolOpenMode::create_if_missing);
        spool.record_once("file_drop", "b", "k");
        ASSERT_GT(descriptors_on(path), 0);
    }
    EXPECT_EQ(descriptors_on(path), 0);
}

}  // namespace
}  // namespace vesk
