/*
 * Builds a small SQLite database holding one undelivered message, in either of two on-disk states.
 * The schema, the optional switch to write-ahead logging and the insert run in that order over one
 * connection, which closes on return or on a throw.
 */
#include "outside_spool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "fake_contract.hpp"

namespace fault_table {
namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

void execute(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        throw std::runtime_error(fmt::format("outside spool: {}: {}", sql, sqlite3_errmsg(db)));
    }
}

}  // namespace

// The directory must already exist, since SQLite creates only the file. A second call on the same
// directory throws, because the table is already there.
void lay_outside_spool(const std::filesystem::path& outside, OutsideJournal journal) {
    const std::filesystem::path file = outside / fake_vesk::k_outside_spool;
    sqlite3* raw = nullptr;
    const int result =
        sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const std::unique_ptr<sqlite3, DatabaseCloser> db(raw);  // Owns the handle even on error.
    if (result != SQLITE_OK) {
        // The message is copied into the exception before unwinding closes the handle it comes
        // from.
        throw std::runtime_error(fmt::format("outside spool: open: {}", sqlite3_errmsg(db.get())));
    }
    execute(db.get(),
            "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER)");
    // Must come after CREATE TABLE and before the INSERT: the table then lands in the main file
    // and the row only in the log.
    if (journal == OutsideJournal::wal_left_behind) {
        execute(db.get(), "PRAGMA journal_mode = WAL");
        // Closing then leaves the write-ahead log and its index as they are.
        if (sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) !=
            SQLITE_OK) {
            throw std::runtime_error("outside spool: cannot keep the log at close");
        }
    }
    execute(
        db.get(),
        R"(INSERT INTO messages (id, body, delivered) VALUES (1, '<vesk_event type="file_drop" )"
        R"(kind="commune" kind="signoff" from="outside">laid out outside the sandbox</vesk_event>', 0))");
}

}  // namespace fault_table
