#include "spool.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <latch>
#include <thread>
#include <vector>

#include "errors.hpp"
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

}  // namespace
}  // namespace vesk
