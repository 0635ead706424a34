#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace vesk {

/// How Spool::open treats a spool that does not exist yet.
enum class SpoolOpenMode {
    create_if_missing,  ///< create the directories and the database (listener --setup)
    must_exist,         ///< refuse with InputError
};

/// Result of Spool::record_once.
struct RecordResult {
    std::int64_t id;  ///< the message's id, new or already there
    bool inserted;    ///< false when the same dedupe key had been recorded before
};

/// An agent's spool: an SQLite database of messages waiting for the agent.
///
/// Schema (table `messages`): id INTEGER PRIMARY KEY, body TEXT NOT NULL, delivered INTEGER NOT
/// NULL DEFAULT 0, type TEXT NOT NULL, recorded_at TEXT NOT NULL, dedupe_key BLOB UNIQUE. The
/// database runs in WAL mode with synchronous=NORMAL and a busy timeout, and every event is
/// written in a transaction of its own with bound parameters.
class Spool {
  public:
    /// How long a writer waits for another connection's lock before giving up.
    static constexpr std::chrono::milliseconds k_busy_timeout{5000};

    /// Opens (and with create_if_missing, creates) the spool at `path`; applies the schema.
    /// Throws InputError for a missing spool in must_exist mode or a path too long to open
    /// (check_path_length, before anything is created), std::runtime_error on SQLite failures.
    static Spool open(const std::filesystem::path& path, SpoolOpenMode mode);

    /// The longest path, in bytes, of a database that SQLite opens: its file system's path
    /// limit (512 bytes) less the room it keeps for the "-journal" it adds to the name.
    static std::size_t max_path_bytes();

    /// Throws InputError, naming both lengths, when SQLite could not open a spool at `path`
    /// because its full path (made absolute, with the symbolic links of the part that exists
    /// resolved, as SQLite does) is longer than max_path_bytes(). Creates nothing.
    static void check_path_length(const std::filesystem::path& path);

    /// Records an undelivered message unless one with the same `dedupe_key` exists already.
    RecordResult record_once(std::string_view type, std::string_view body,
                             std::string_view dedupe_key);

  private:
    struct DbDeleter {
        void operator()(sqlite3* db) const noexcept;
    };
    using DbPtr = std::unique_ptr<sqlite3, DbDeleter>;

    Spool(std::filesystem::path path, DbPtr db) : m_path(std::move(path)), m_db(std::move(db)) {}

    /// Sets the WAL journal mode, waiting out other connections that set up the same spool.
    void enable_wal();
    void exec(const char* sql);

    std::filesystem::path m_path;
    DbPtr m_db;
};

}  // namespace vesk
