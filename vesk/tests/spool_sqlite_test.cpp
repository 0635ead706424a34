// The spool on the SQLite that this build links (Debian's library on Linux, the amalgamation
// compiled by cmake/SqliteAmalgamation.cmake on Windows): serialized threading, WAL mode, and
// what one connection commits read by another. Read back through SQLite's own API, so that it
// runs wherever vesk does.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <exception>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "path_bytes.hpp"
#include "scratch_files.hpp"
#include "spool.hpp"
#include "under_wine.hpp"

namespace vesk {
namespace {

using testing::TempDir;

struct Closer {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};

/// The first column of the first row of `sql` on a read-only connection of its own to `db`.
std::string read_one(const std::filesystem::path& db, const char* sql) {
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_bytes(db).c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    const std::unique_ptr<sqlite3, Closer> connection(raw);
    if (rc != SQLITE_OK) {
        ADD_FAILURE() << "open " << path_bytes(db) << ": " << sqlite3_errstr(rc);
        return {};
    }
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw, sql, -1, &statement, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    std::string value;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
}

// Listeners' threads and a reader's connections share one library: it must serialize.
TEST(SpoolSqlite, TheLibraryIsSerialized) {
    EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(SpoolSqlite, ASpoolIsInWalModeAndAnotherConnectionReadsItWhileItIsOpen) {
    const TempDir dir;
    const auto path = dir.path() / "veskery" / "a1" / "spool.db";
    Spool spool = Spool::open(path, SpoolOpenMode::create_if_missing);
    EXPECT_EQ(spool.record_once("file_drop", "first", "k1").id, 1);
    EXPECT_EQ(spool.record_once("file_drop", "second", "k2").id, 2);
    EXPECT_EQ(read_one(path, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(read_one(path, "SELECT group_concat(body, '|') FROM messages ORDER BY id"),
              "first|second");
}

// Listeners started together with --setup all create the same new spool; every opener succeeds
// and the drop is recorded once.
TEST(SpoolSqlite, ManyOpenersCreateOneNewSpoolAtOnce) {
    if (test_common::under_wine()) {
        // Once in 22 full runs under Wine 8 (a fresh prefix, among the first tests) this test
        // hung until the emulator's limit, and 180 repeats did not bring it back: whether Wine's
        // byte-range locks or SQLite's use of them is at fault cannot be told here, and a hang
        // that Wine may cause must not decide CI. The same test runs on Linux and on Windows
        // itself; the lock's own tests run under Wine.
        GTEST_SKIP() << "hung once under Wine 8, not reproduced; runs on Windows and Linux";
    }
    constexpr int k_openers = 8;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const TempDir dir;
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
                    failures[static_cast<std::size_t>(i)] = std::current_exception();
                }
            });
        }
        for (auto& opener : openers) {
            opener.join();
        }
        for (const auto& failure : failures) {
            EXPECT_NO_THROW(if (failure) std::rethrow_exception(failure));
        }
        EXPECT_EQ(read_one(path, "SELECT count(*) FROM messages"), "1");
    }
}

}  // namespace
}  // namespace vesk
