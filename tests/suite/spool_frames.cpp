#include "spool_frames.hpp"

#include <sqlite3.h>

#include <memory>

#include "platform_signals.hpp"
#include "schema_sql.hpp"

namespace suite::spool_frames {

namespace fs = std::filesystem;

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

/// The frame that ends a read that SQLite stopped with `result`.
void send_ending(FrameWriter& out, sqlite3* db, int result) {
    switch (result & 0xff) {
        case SQLITE_NOMEM:
            out.send(Frame::no_memory);
            break;
        case SQLITE_TOOBIG:
            out.send(Frame::too_big);
            break;
        default: {
            const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(result);
            out.send(Frame::failed, std::string_view(message).substr(0, k_longest_message));
        }
    }
}

/// Prepares `sql`; SQLite's result code, the statement in `statement` when it is SQLITE_OK.
int prepare(sqlite3* db, std::string_view sql, Statement& statement) {
    sqlite3_stmt* raw = nullptr;
    const int result =
        sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    statement.reset(raw);
    return result;
}

/// Sends what the notes say of the table, beside the bodies: how many rows it holds, and the
/// first of them with whether each is pending and its body's storage class. No body is read
/// again (typeof() reads none, which keeps this cheap beside bodies of many MiB): the start of a
/// pending body comes from the bodies already sent. A failure here only leaves the notes
/// shorter: the bodies are read already. The id comes last in its line: it is the only field of
/// the spool's own text, which may hold a tab or more than a frame holds, and there a cut only
/// shortens it.
void describe_rows(FrameWriter& out, sqlite3* db) {
    Statement count;
    if (prepare(db, "SELECT count(*) FROM messages", count) == SQLITE_OK &&
        sqlite3_step(count.get()) == SQLITE_ROW) {
        out.send(Frame::row_count, std::to_string(sqlite3_column_int64(count.get(), 0)));
    }
    Statement rows;
    const std::string query = fmt::format(
        "SELECT CASE WHEN delivered = 0 THEN 'pending' WHEN delivered IS NULL THEN 'null' "
        "ELSE 'delivered' END, typeof(body), id FROM messages ORDER BY id LIMIT {}",
        k_rows_described + 1);
    if (prepare(db, query, rows) != SQLITE_OK) {
        return;
    }
    while (sqlite3_step(rows.get()) == SQLITE_ROW) {
        std::string line;
        for (int column = 0; column < 3; ++column) {
            const auto* text = sqlite3_column_text(rows.get(), column);
            line += column == 0 ? "" : "\t";
            line += text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        out.send(Frame::row, std::string_view(line).substr(0, k_longest_message));
    }
}

/// The text of column `column` of the current row of `statement`.
std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = sqlite3_column_text(statement, column);
    return text != nullptr
               ? std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
               : std::string();
}

/// Why the ordinary table `name` in `db` is not read for its columns: a VIRTUAL generated column
/// (hidden 2 in SQLite's list; 3 is a STORED one, 1 a virtual table's hidden column) is computed
/// as rows are read. Empty when it has none. SQLite's result code in `result`.
std::string virtual_column(sqlite3* db, const std::string& name, int& result) {
    Statement columns;
    if (result = prepare(db, "SELECT name FROM pragma_table_xinfo(?1) WHERE hidden NOT IN (0, 3)",
                         columns);
        result != SQLITE_OK) {
        return {};
    }
    sqlite3_bind_text(columns.get(), 1, name.data(), static_cast<int>(name.size()),
                      SQLITE_TRANSIENT);
    result = sqlite3_step(columns.get());
    if (result != SQLITE_ROW) {
        result = result == SQLITE_DONE ? SQLITE_OK : result;
        return {};
    }
    result = SQLITE_OK;
    return fmt::format(
        "`{}` has a virtual generated column, `{}`; the suite reads only stored columns", name,
        column_text(columns.get(), 0));
}

/// Why `messages` in `db` is not an ordinary table with stored columns, which is all the suite
/// reads. Only what a read of the table evaluates is refused: the SQL of a view, a virtual
/// table's module and a VIRTUAL generated column's expression, each run as rows are read, where
/// no bound of SQLite's can stop a single call of a function. Nothing else in a schema runs on a
/// read: a STORED column is read as it was written, a CHECK, a DEFAULT, a trigger and an index's
/// expression run only as rows are written, and other tables are not read at all. Empty when it
/// is one, or when there is no `messages` (the query then says so). Names compare as SQLite
/// compares them: ASCII letters without regard to case. SQLite's result code in `result`.
std::string why_not_ordinary(sqlite3* db, int& result) {
    Statement schema;
    result = prepare(db,
                     "SELECT type, name, rootpage, sql FROM sqlite_schema WHERE type IN "
                     "('table', 'view') AND name = 'messages' COLLATE NOCASE",
                     schema);
    if (result != SQLITE_OK) {
        return {};
    }
    result = sqlite3_step(schema.get());
    if (result != SQLITE_ROW) {
        result = result == SQLITE_DONE ? SQLITE_OK : result;
        return {};
    }
    const std::string type = column_text(schema.get(), 0);
    const std::string name = column_text(schema.get(), 1);
    result = SQLITE_OK;
    if (type == "view") {
        return fmt::format("`{}` is a view, not an ordinary table with stored columns", name);
    }
    // A virtual table has no pages of its own; its SQL says what it is even when its entry was
    // given a page. Both are read from the entry: asking SQLite of the table connects its module.
    if (sqlite3_column_int64(schema.get(), 2) == 0 ||
        declares_virtual_table(column_text(schema.get(), 3))) {
        return fmt::format("`{}` is a virtual table, not an ordinary table with stored columns",
                           name);
    }
    return virtual_column(db, name, result);
}

/// Sets the reader's connection `db` to keep within its bounds and to run no view.
void guard_connection(sqlite3* db) {
    // The schema is trusted. Distrusting it refuses correct spools: SQLite does not mark its
    // JSON functions harmless, so a check or an index that uses one fails the whole schema. And
    // it buys nothing here: it keeps a schema from calling an application's own functions, and
    // the reader has none. What of a schema a read could run (a view, a virtual table, a virtual
    // column) why_not_ordinary() refuses; SQLite's own functions run under the heap limit and the
    // deadline. Views stay off, so no query of the reader's reaches one, and the schema stays
    // read-only. None of these can fail for valid options.
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, static_cast<int>(k_spool_body_bytes_limit));
    // Sorting stays in memory, where the heap limit bounds it, rather than in temporary files
    // that nothing would bound but the deadline. Should the pragma fail, the deadline still ends
    // the read.
    static_cast<void>(sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr));
}

/// Sends the first column of each row of `statement`: a body that is text as such, anything else
/// as a row of another type. Gives SQLite's result of the last step, SQLITE_DONE once all rows
/// were sent.
int send_bodies(FrameWriter& out, sqlite3_stmt* statement) {
    int result = SQLITE_OK;
    while ((result = sqlite3_step(statement)) == SQLITE_ROW) {
        if (sqlite3_column_type(statement, 0) != SQLITE_TEXT) {
            out.send(Frame::other);
            continue;
        }
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement, 0));
        out.send(Frame::text, std::string_view(text, size));
    }
    return result;
}

}  // namespace

void run_reader(FrameWriter& out, const fs::path& database, const std::string& query) {
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + k_spool_heap_budget);
    sqlite3* raw_db = nullptr;
    // Read-write: the copy is the suite's own, and a log's frames are only seen by a connection
    // that may write the log's index beside it.
    // UTF-8, as SQLite takes a name on every system (a Windows path's native form is UTF-16).
    const std::u8string name = database.u8string();
    const int opened = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &raw_db,
                                       SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr);
    const std::unique_ptr<sqlite3, DatabaseCloser> db(raw_db);  // Owns the handle even on error.
    if (opened != SQLITE_OK) {
        send_ending(out, db.get(), opened);
        return;
    }
    guard_connection(db.get());
    int result = SQLITE_OK;
    if (const std::string why = why_not_ordinary(db.get(), result); !why.empty()) {
        // A generated column's name is the spool's own text, of any length.
        out.send(Frame::refused,
                 std::string_view(why).substr(0, cut_at_character(why, k_longest_message)));
        return;
    }
    Statement statement;
    if (result == SQLITE_OK) {
        result = prepare(db.get(), query, statement);
    }
    if (result != SQLITE_OK) {
        send_ending(out, db.get(), result);
        return;
    }
    if (result = send_bodies(out, statement.get()); result != SQLITE_DONE) {
        send_ending(out, db.get(), result);
        return;
    }
    describe_rows(out, db.get());
    out.send(Frame::done);
}

/// One row that the reader described, from its frame: "<delivery>\t<type>\t<id>".
SpoolRow parse_row(std::string_view payload) {
    SpoolRow row;
    const std::array<std::string*, 3> fields{&row.delivery, &row.type, &row.id};
    for (std::size_t field = 0; field < fields.size(); ++field) {
        // The last field takes the rest.
        const std::size_t tab =
            field + 1 < fields.size() ? payload.find('\t') : std::string_view::npos;
        *fields[field] = std::string(payload.substr(0, tab));
        if (tab == std::string_view::npos) {
            break;
        }
        payload.remove_prefix(tab + 1);
    }
    return row;
}

std::string past_time_budget() {
    return fmt::format("the query ran past its {} s budget", k_spool_query_budget.count());
}

/// How a reader that ended early ended, for the note that says so.
std::string how_it_ended(std::optional<int> exit_code, std::optional<int> term_signal) {
    if (exit_code) {
        return fmt::format("exit code {}", *exit_code);
    }
    if (term_signal) {
        const char* name = support::signal_abbreviation(*term_signal);
        return fmt::format("signal {} ({})", *term_signal,
                           name != nullptr ? fmt::format("SIG{}", name) : "unknown signal");
    }
    return "no exit code and no signal";
}

}  // namespace suite::spool_frames
