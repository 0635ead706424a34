#pragma once

// Writing a spool the way the product keeps one: an SQLite database whose table messages holds
// one row per message (id, body, delivered). The fake also writes the broken and unusual spools
// that the suite's reader must cope with.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

namespace fake_vesk {

/// SQL NULL.
struct Null {};
/// Bytes stored as a blob.
struct Blob {
    std::string bytes;
};
/// A column value of any storage class; a std::string is stored as text, even when it is not
/// valid UTF-8.
using Value = std::variant<Null, std::int64_t, double, std::string, Blob>;

/// The declared type of the body column. The product declares TEXT, which turns numbers into
/// text on insert; a column without a type keeps integers and reals as they are.
enum class BodyColumn { text, untyped };

/// An open spool with its messages table. Every failure throws std::runtime_error.
class SpoolWriter {
  public:
    /// Creates the spool file, its directory and the table (the product's is "messages").
    SpoolWriter(const std::filesystem::path& spool_file, BodyColumn body_column,
                const std::string& table);

    void insert(std::int64_t id, const Value& body, const Value& delivered);
    /// Runs statements without results (a transaction's begin and end, pragmas).
    void execute(const std::string& sql);

  private:
    struct Closer {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Closer> m_db;
    std::string m_table;
};

/// Rows of every storage class (the table needs an untyped body column) and delivery state,
/// inserted out of id order (ids 1 to 10). Only three are pending text: ids 1, 9 and 10 (see
/// k_mixed_rows_pending in the table). Every row that must not be read carries both event markers
/// of both kinds, so a reader that took it would make a failing case pass.
void insert_mixed_rows(SpoolWriter& spool);

/// Creates a spool of `sql` (its schema and rows, as statements) there.
void write_spool_of(const std::filesystem::path& spool_file, const std::string& sql);

/// Writes, beside `spool_file` (a database in rollback mode), the journal a writer leaves when
/// it stops in the middle of a transaction of several databases: its header, no pages, and
/// `super_journal` as the name of the super-journal. A connection that opens the spool plays the
/// journal back, then opens `super_journal` and deletes it unless another journal it lists still
/// names it.
void write_hot_journal(const std::filesystem::path& spool_file,
                       const std::filesystem::path& super_journal);

/// Puts a file named spool.db there that is not a database.
void write_not_a_database(const std::filesystem::path& spool_file);

/// A spool whose messages is a view over an endless recursive query: pending rows whose bodies
/// are 4 KiB each, or rows that are all delivered.
enum class EndlessRows { pending, delivered };
void write_endless_view(const std::filesystem::path& spool_file, EndlessRows rows);

}  // namespace fake_vesk
