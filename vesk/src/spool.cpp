#include "spool.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "errors.hpp"
#include "file_time.hpp"
#include "path_bytes.hpp"

namespace vesk {
namespace {

struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

constexpr const char* k_schema = R"sql(
CREATE TABLE IF NOT EXISTS messages (
    id          INTEGER PRIMARY KEY,
    body        TEXT    NOT NULL,
    delivered   INTEGER NOT NULL DEFAULT 0,
    type        TEXT    NOT NULL,
    recorded_at TEXT    NOT NULL,
    dedupe_key  BLOB    UNIQUE
);
CREATE INDEX IF NOT EXISTS messages_pending ON messages (delivered, id);
PRAGMA user_version = 1;
)sql";

[[noreturn]] void throw_sqlite(sqlite3* db, std::string_view what,
                               const std::filesystem::path& path) {
    throw std::runtime_error(fmt::format("spool {}: {}: {}", printable_path(path), what,
                                         db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

StatementPtr prepare(sqlite3* db, const char* sql, const std::filesystem::path& path) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
        throw_sqlite(db, "prepare", path);
    }
    return StatementPtr(raw);
}

void bind_text(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view text,
               const std::filesystem::path& path) {
    if (sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        throw_sqlite(db, "bind", path);
    }
}

void bind_blob(sqlite3* db, sqlite3_stmt* stmt, int index, std::string_view bytes,
               const std::filesystem::path& path) {
    if (sqlite3_bind_blob64(stmt, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        throw_sqlite(db, "bind", path);
    }
}

/// The default VFS's limit on the length of a full path, in bytes.
std::size_t sqlite_path_limit() {
    const sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
    return vfs != nullptr && vfs->mxPathname > 0 ? static_cast<std::size_t>(vfs->mxPathname) : 512;
}

}  // namespace

void Spool::DbDeleter::operator()(sqlite3* db) const noexcept {
    // sqlite3_close_v2 cannot fail for lack of finalised statements (they are all RAII-owned and
    // gone by now); a failure here would only mean a leaked handle in a process about to end.
    sqlite3_close_v2(db);
}

std::size_t Spool::max_path_bytes() {
    // SQLite refuses a database whose full path leaves no room for "-journal" within the path
    // limit (it builds the journal's name beside the database's), however it journals.
    constexpr std::size_t k_journal_suffix = sizeof("-journal") - 1;
    const std::size_t limit = sqlite_path_limit();
    return limit > k_journal_suffix ? limit - k_journal_suffix : 0;
}

void Spool::check_path_length(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (!ec) {
        // Resolves the links of the part that exists and normalises the rest; where that fails
        // (a loop of links, a directory that cannot be searched), the absolute path is the best
        // estimate, and opening reports the real trouble.
        std::filesystem::path resolved = std::filesystem::weakly_canonical(full, ec);
        if (!ec) {
            full = std::move(resolved);
        }
    } else {
        full = path;
    }
    const std::size_t length = path_bytes(full).size();
    if (length > max_path_bytes()) {
        throw InputError(fmt::format(
            "spool {} is {} bytes long as a full path; SQLite opens databases of at most {} "
            "bytes (its {}-byte path limit less room for \"-journal\")",
            printable_path(full), length, max_path_bytes(), sqlite_path_limit()));
    }
}

Spool Spool::open(const std::filesystem::path& path, SpoolOpenMode mode) {
    check_path_length(path);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (mode == SpoolOpenMode::create_if_missing) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) {
            throw std::system_error(
                ec, fmt::format("create directory {}", printable_path(path.parent_path())));
        }
        flags |= SQLITE_OPEN_CREATE;
    } else if (std::error_code ec; !std::filesystem::exists(path, ec)) {
        throw InputError(fmt::format("no spool at {}", printable_path(path)));
    }

    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path_bytes(path).c_str(), &raw, flags, nullptr);
    DbPtr db(raw);  // owns the handle even when opening failed
    if (rc != SQLITE_OK) {
        throw_sqlite(db.get(), "open", path);
    }
    sqlite3_extended_result_codes(db.get(), 1);
    sqlite3_busy_timeout(db.get(), static_cast<int>(k_busy_timeout.count()));

    // Closing the last connection would otherwise copy the WAL into the database and sync both:
    // two syncs per spool at the end of every listener run. The WAL stays beside the database
    // and holds every committed event; SQLite still checkpoints it as it grows.
    sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);

    Spool spool(path, std::move(db));
    // WAL lets readers (the agent, the sqlite3 shell) read while a listener writes;
    // synchronous=NORMAL keeps every committed event across a process crash, which is what a
    // spool needs, at a fraction of FULL's fsyncs. It is set first, so that switching a new
    // spool to WAL does not sync as FULL does.
    spool.exec("PRAGMA synchronous = NORMAL");
    spool.enable_wal();
    spool.exec(k_schema);
    return spool;
}

void Spool::enable_wal() {
    // Turning a new database to WAL takes an exclusive lock that SQLite asks for while already
    // holding a shared one, so it fails with SQLITE_BUSY at once instead of calling the busy
    // handler (waiting there could deadlock). Listeners that set up one spool together meet
    // exactly this; try again until the busy timeout. Once one of them has switched the file,
    // the pragma only reads the mode.
    const auto deadline = std::chrono::steady_clock::now() + k_busy_timeout;
    std::chrono::milliseconds pause{1};
    while (true) {
        const int rc =
            sqlite3_exec(m_db.get(), "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
            return;
        }
        if ((rc & 0xFF) != SQLITE_BUSY || std::chrono::steady_clock::now() >= deadline) {
            throw std::runtime_error(
                fmt::format("spool {}: {}", printable_path(m_path), sqlite3_errmsg(m_db.get())));
        }
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

void Spool::exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(m_db.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message != nullptr ? message : sqlite3_errmsg(m_db.get());
        sqlite3_free(message);
        throw std::runtime_error(fmt::format("spool {}: {}", printable_path(m_path), text));
    }
}

RecordResult Spool::record_once(std::string_view type, std::string_view body,
                                std::string_view dedupe_key) {
    sqlite3* db = m_db.get();
    // IMMEDIATE takes the write lock up front, so two listeners racing on one drop serialise
    // here and the second one sees the first one's row.
    exec("BEGIN IMMEDIATE");
    try {
        const auto insert = prepare(db,
                                    "INSERT INTO messages (body, type, recorded_at, dedupe_key) "
                                    "VALUES (?1, ?2, ?3, ?4) ON CONFLICT (dedupe_key) DO NOTHING",
                                    m_path);
        bind_text(db, insert.get(), 1, body, m_path);
        bind_text(db, insert.get(), 2, type, m_path);
        bind_text(db, insert.get(), 3, rfc3339_utc(coarse_realtime_now()), m_path);
        bind_blob(db, insert.get(), 4, dedupe_key, m_path);
        if (sqlite3_step(insert.get()) != SQLITE_DONE) {
            throw_sqlite(db, "insert", m_path);
        }
        RecordResult result{0, sqlite3_changes(db) == 1};
        if (result.inserted) {
            result.id = sqlite3_last_insert_rowid(db);
        } else {
            const auto find = prepare(db, "SELECT id FROM messages WHERE dedupe_key = ?1", m_path);
            bind_blob(db, find.get(), 1, dedupe_key, m_path);
            if (sqlite3_step(find.get()) != SQLITE_ROW) {
                throw_sqlite(db, "look up recorded event", m_path);
            }
            result.id = sqlite3_column_int64(find.get(), 0);
        }
        exec("COMMIT");
        return result;
    } catch (...) {
        // The original error is what the caller needs to see; a failed rollback after it adds
        // nothing (SQLite rolls back by itself when the connection closes).
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

}  // namespace vesk
