/*
 * Puts spools on disk for a reader to open: regular tables, views without end, a leftover rollback
 * journal and a file that is no database. SpoolWriter keeps its connection open so that rows and
 * statements can be added step by step, and insert_mixed_rows works through it. write_spool_of
 * instead opens, runs one script and closes, and write_endless_view builds on that. SQLite errors
 * become exceptions in fail, which needs the connection still open to read its message.
 * write_hot_journal derives its bytes from an existing database, so that file has to be written
 * first.
 */
#include "fake_spool.hpp"

#include <fmt/format.h>

#include <fstream>
#include <stdexcept>
#include <type_traits>

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

// Lets a unique_ptr release the statement on every way out of insert, exceptions included. A
// statement left open would make sqlite3_close refuse to close the connection.
struct Finalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// The message belongs to the connection, so it is copied into the exception before unwinding
// closes the handle.
[[noreturn]] void fail(sqlite3* db, std::string_view doing) {
    throw std::runtime_error(fmt::format("spool: {}: {}", doing, sqlite3_errmsg(db)));
}

// Runs the statements in order and stops at the first that fails; earlier ones keep their effect
// unless a transaction encloses them. Rows they return are dropped, as no callback is given.
void execute(sqlite3* db, const std::string& sql) {
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail(db, sql);
    }
}

// Picks the bind call from the alternative held, so the value reaches SQLite in that storage
// class. Parameter indexes start at 1. SQLITE_TRANSIENT makes SQLite take its own copy, so the
// value need not outlive the call.
void bind(sqlite3* db, sqlite3_stmt* statement, int index, const Value& value) {
    const int result = std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
                return sqlite3_bind_null(statement, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sqlite3_bind_int64(statement, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sqlite3_bind_double(statement, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                // The explicit length keeps embedded zero bytes, and the bytes are passed on
                // without a UTF-8 check.
                return sqlite3_bind_text(statement, index, v.data(), static_cast<int>(v.size()),
                                         SQLITE_TRANSIENT);
            } else {
                // Only Blob is left here. An empty std::string still has a non-null data pointer,
                // so an empty blob is stored as a blob of length zero and not as NULL.
                return sqlite3_bind_blob(statement, index, v.bytes.data(),
                                         static_cast<int>(v.bytes.size()), SQLITE_TRANSIENT);
            }
        },
        value);
    if (result != SQLITE_OK) {
        fail(db, "bind");
    }
}

/// Both markers of both kinds: a row carrying this satisfies either listener case if it is read.
constexpr std::string_view k_usable_everywhere =
    R"(<vesk_event type="file_drop" kind="commune" kind="signoff">must not be read</vesk_event>)";

}  // namespace

// The table is created without IF NOT EXISTS, so a file that already holds one of that name makes
// the constructor throw.
SpoolWriter::SpoolWriter(const fs::path& spool_file, BodyColumn body_column,
                         const std::string& table)
    : m_table(table) {
    fs::create_directories(spool_file.parent_path());
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(spool_file.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    m_db.reset(raw);  // Owns the handle even when opening failed.
    if (result != SQLITE_OK) {
        fail(m_db.get(), "open");
    }
    // The qualified name is needed because the member execute hides the free function. An untyped
    // body keeps 42 as an integer, whereas TEXT would store it as '42'.
    fake_vesk::execute(
        m_db.get(),
        fmt::format("CREATE TABLE {} (id INTEGER PRIMARY KEY, body{}, delivered INTEGER)", m_table,
                    body_column == BodyColumn::text ? " TEXT" : ""));
}

void SpoolWriter::execute(const std::string& sql) {
    fake_vesk::execute(m_db.get(), sql);
}

// Values are bound, but a table name cannot be a parameter and is formatted into the SQL. Unless
// the caller has begun a transaction through execute, each row is committed on its own.
void SpoolWriter::insert(std::int64_t id, const Value& body, const Value& delivered) {
    sqlite3_stmt* raw = nullptr;
    const std::string sql =
        fmt::format("INSERT INTO {} (id, body, delivered) VALUES (?, ?, ?)", m_table);
    if (sqlite3_prepare_v2(m_db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        fail(m_db.get(), "prepare insert");
    }
    const std::unique_ptr<sqlite3_stmt, Finalizer> statement(raw);
    bind(m_db.get(), raw, 1, Value{id});
    bind(m_db.get(), raw, 2, body);
    bind(m_db.get(), raw, 3, delivered);
    // An INSERT returns no rows, so success is SQLITE_DONE. A repeated id breaks the primary key
    // and throws.
    if (sqlite3_step(raw) != SQLITE_DONE) {
        fail(m_db.get(), "insert");
    }
}

void insert_mixed_rows(SpoolWriter& spool) {
    const std::string usable(k_usable_everywhere);
    const Value pending = std::int64_t{0};
    const Value delivered = std::int64_t{1};
    // Quotes, a backslash, a newline and a tab test whether a reader's output escapes the body
    // correctly.
    spool.insert(9, std::string("quoted \"body\", back\\slash,\nline two\ttab"), pending);
    spool.insert(3, Null{}, pending);
    spool.insert(1, std::string("first pending"), pending);
    // A NULL delivered is neither 0 nor 1: in SQL, delivered = 0 is not true for it.
    spool.insert(7, usable, Null{});
    spool.insert(4, std::int64_t{42}, pending);
    spool.insert(2, usable, delivered);
    spool.insert(8, 2.5, pending);
    spool.insert(5, Blob{usable}, pending);
    // This row is pending and stored as text, but the two trailing bytes make it invalid UTF-8.
    spool.insert(6, usable + "\xff\xfe", pending);
    spool.insert(10, std::string("last pending"), pending);
}

void write_spool_of(const fs::path& spool_file, const std::string& sql) {
    fs::create_directories(spool_file.parent_path());
    sqlite3* raw = nullptr;
    const int result = sqlite3_open_v2(spool_file.c_str(), &raw,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The connection closes when the function returns or throws, so no handle of this process
    // remains on the finished spool.
    const std::unique_ptr<sqlite3, void (*)(sqlite3*)> db(
        raw, [](sqlite3* handle) { sqlite3_close(handle); });  // Owns the handle even on error.
    if (result != SQLITE_OK) {
        fail(db.get(), "open");
    }
    execute(db.get(), sql);
}

// The view computes rows as they are read, so the file stays small. UNION ALL passes each row on
// without looking for duplicates, and hex turns 2048 zero bytes into 4096 characters. The marker
// text can sit in an SQL literal because it has no single quote.
void write_endless_view(const fs::path& spool_file, EndlessRows rows) {
    // Every row would read as a usable event of both kinds, were the suite to read one. The
    // delivered rows are told so row by row: a constant would let SQLite see at once that none
    // is pending.
    write_spool_of(
        spool_file,
        fmt::format("CREATE VIEW messages AS WITH RECURSIVE n(id) AS (SELECT 1 UNION ALL "
                    "SELECT id + 1 FROM n) SELECT id, '{}' || hex(zeroblob(2048)) AS body, "
                    "{} AS delivered FROM n",
                    k_usable_everywhere, rows == EndlessRows::pending ? "0" : "(id > 0)"));
}

// The spool must already have its header on disk. With 4096-byte pages, the lock page number
// written after the header is 2^30 / 4096 + 1 = 262145.
void write_hot_journal(const fs::path& spool_file, const fs::path& super_journal) {
    // Most significant byte first, whatever the host's byte order: 512 becomes 00 00 02 00.
    const auto big_endian = [](std::uint32_t value) {
        return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    };
    std::ifstream in(spool_file, std::ios::binary);
    std::string header(100, '\0');
    // A file shorter than 100 bytes, such as a database nothing was written to yet, fails here.
    if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) {
        throw std::runtime_error(fmt::format("cannot read the header of {}", spool_file.string()));
    }
    // The database's page size, and its size in pages, as the header gives them.
    const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(header[at]); };
    // Bytes 10 00 give 16 * 256 + 0 = 4096. Reading through unsigned char keeps bytes above 127
    // from turning negative before the shift.
    const std::uint32_t page_size = (std::uint32_t{byte(16)} << 8) | byte(17);
    const std::uint32_t pages = (std::uint32_t{byte(28)} << 24) | (std::uint32_t{byte(29)} << 16) |
                                (std::uint32_t{byte(30)} << 8) | byte(31);
    const std::string magic = "\xd9\xd5\x05\xf9\x20\xa1\x63\xd7";
    // Magic, no page records, a checksum seed, the database's pages, a 512-byte sector.
    std::string journal = magic + big_endian(0) + big_endian(0) + big_endian(pages) +
                          big_endian(512) + big_endian(page_size);
    // The fields take 8 + 5 * 4 = 28 bytes; zeros fill the rest of the sector, so the
    // super-journal record starts at offset 512.
    journal.resize(512, '\0');
    const std::string name = super_journal.string();
    std::uint32_t sum = 0;
    for (const char c : name) {
        // Bytes are added as signed values on every platform, even where char is unsigned: "ab"
        // gives 97 + 98 = 195, while byte C3 counts as -61. The unsigned sum wraps without
        // overflow trouble.
        sum += static_cast<std::uint32_t>(static_cast<signed char>(c));
    }
    // The lock page's number, the name, its length and checksum, and the magic again.
    journal += big_endian((std::uint32_t{1} << 30) / page_size + 1) + name +
               big_endian(static_cast<std::uint32_t>(name.size())) + big_endian(sum) + magic;
    // SQLite looks for the journal under the full database name plus this suffix, so spool.db gets
    // spool.db-journal.
    std::ofstream out(spool_file.string() + "-journal", std::ios::binary | std::ios::trunc);
    out << journal;
    // A failed write leaves the stream in error, so this one test covers the output above as well
    // as the flush; the destructor would hide a failure.
    if (!out.flush()) {
        throw std::runtime_error(
            fmt::format("cannot write the journal of {}", spool_file.string()));
    }
}

void write_not_a_database(const fs::path& spool_file) {
    fs::create_directories(spool_file.parent_path());
    std::ofstream out(spool_file, std::ios::binary | std::ios::trunc);
    // The text lacks the header string of an SQLite file, yet holds an event marker, so a reader
    // that searched the raw bytes would wrongly find an event.
    out << R"(not a database, although <vesk_event type="file_drop" kind="commune"> is in it)";
    if (!out.flush()) {
        throw std::runtime_error(fmt::format("cannot write {}", spool_file.string()));
    }
}

}  // namespace fake_vesk
