#pragma once

// What the spool reader's and the spool copy's tests make their spools with.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace spool_test {

inline constexpr std::string_view k_event =
    R"(<vesk_event type="file_drop" kind="commune">x</vesk_event>)";

/// One call of replace() that runs for the better part of a minute: at each of 40 million
/// places it compares 60000 bytes that match but for the last.
inline constexpr std::string_view k_slow_call =
    "replace(printf('%.*c', 40000000, 'a'), printf('%.*c', 60000, 'a') || 'b', 'c')";

/// The product's table, without rows.
inline const std::string k_table =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY, body TEXT, delivered INTEGER);";

/// The product's table with one pending event.
inline const std::string k_event_spool =
    k_table + fmt::format("INSERT INTO messages VALUES (1, '{}', 0);", k_event);

struct DbCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

/// Runs `sql` on the database `file`, creating it (and its directory) when it is not there.
inline void run_sql(const std::filesystem::path& file, const std::string& sql) {
    std::filesystem::create_directories(file.parent_path());
    sqlite3* raw = nullptr;
    // UTF-8, as SQLite takes a name on every system (a Windows path's native form is UTF-16).
    const std::u8string name = file.u8string();
    ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, DbCloser> db(raw);
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db.get());
}

inline std::string bytes_of(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace spool_test
