#include "spool_reader.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>

#include "binary_stdout.hpp"
#include "command.hpp"
#include "forked_child.hpp"
#include "platform_signals.hpp"
#include "report.hpp"
#include "sandbox_files.hpp"
#include "schema_sql.hpp"
#include "spool_copy.hpp"
#include "spool_reader_mode.hpp"
#include "text.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace suite {

using support::error_text;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------------------------------------
// What the reader sends the suite through its pipe: one frame per row, then one that ends the
// read. A frame is its kind (one byte) and the length of what follows (eight bytes, in this
// machine's order: both ends are this program), then that many bytes.

enum class Frame : char {
    text = 'T',       // a body: the row's value, text
    other = 'O',      // a row whose value is not text; nothing follows
    done = 'D',       // the last row was read
    refused = 'R',    // `messages` is not an ordinary table: why
    failed = 'F',     // SQLite could not read the copy: its message
    no_memory = 'M',  // SQLite ran out of the memory it may use
    too_big = 'B',    // a value longer than the length limit
    row = 'S',        // for the notes: one row of the table, "<delivery>\t<type>\t<id>"
    row_count = 'C',  // for the notes: how many rows the table holds, in decimal
};

/// How many rows of the table the notes describe, and how much of each body they quote.
constexpr int k_rows_described = 20;
constexpr std::size_t k_described_body_start = 120;

constexpr std::size_t k_frame_header_bytes = 9;
/// The longest message (a refusal, an error of SQLite's) the suite takes from its reader.
constexpr std::size_t k_longest_message = 4096;
/// How much of the frames each end buffers: a read or a write per 64 KiB of small rows, rather
/// than one per row.
constexpr std::size_t k_pipe_buffer_bytes = std::size_t{64} << 10;

// ---------------------------------------------------------------------------------------------
// The reader's side. It runs in the forked child, or in the suite started again in its reader
// mode, and touches nothing but the copy and where its frames go.

/// Where the reader's frames go: a pipe, or its standard output. Gives whether all of `bytes`
/// went.
using FrameSink = std::function<bool(std::string_view bytes)>;

/// The frames the reader writes, gathered into writes of k_pipe_buffer_bytes. Once a write
/// fails (the suite stopped reading), every later one does nothing: the reader then just ends.
class FrameWriter {
  public:
    explicit FrameWriter(FrameSink sink) : m_sink(std::move(sink)) {
        m_buffer.reserve(k_pipe_buffer_bytes);
    }

    void send(Frame kind, std::string_view payload = {}) {
        std::array<char, k_frame_header_bytes> header{};
        header[0] = static_cast<char>(kind);
        const std::uint64_t length = payload.size();
        std::memcpy(header.data() + 1, &length, sizeof length);
        append({header.data(), header.size()});
        append(payload);
    }

    /// Writes what is buffered; the reader calls it before it ends.
    void flush() {
        write_all(m_buffer);
        m_buffer.clear();
    }

  private:
    void append(std::string_view bytes) {
        if (m_buffer.size() + bytes.size() > k_pipe_buffer_bytes) {
            flush();
        }
        if (bytes.size() >= k_pipe_buffer_bytes) {
            write_all(bytes);  // a large body goes out as it is, not through the buffer
        } else {
            m_buffer.append(bytes);
        }
    }

    void write_all(std::string_view bytes) {
        // Once a write failed (the suite stopped listening), the rest is dropped.
        m_working = m_working && m_sink(bytes);
    }

    FrameSink m_sink;
    std::string m_buffer;
    bool m_working = true;
};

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

/// The reader: opens the copy, checks `messages`, runs `query` and sends its rows. Its bounds of
/// time and memory are the suite's to keep: the suite kills it at the deadline, and SQLite's hard
/// heap limit fails any allocation past the budget, inside one call of a function too.
void run_reader(FrameWriter& out, const fs::path& database,
                const support::WriteConfinement* confinement, const std::string& query) {
    if (confinement != nullptr) {
        if (const int error = confinement->restrict_self(); error != 0) {
            out.send(Frame::refused,
                     fmt::format("its reader could not confine itself to its copy: {}",
                                 error_text(error)));
            return;
        }
    }
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + k_spool_heap_budget);
    sqlite3* raw_db = nullptr;
    // Read-write: the copy is the suite's own, and a log's frames are only seen by a connection
    // that may write the log's index beside it.
    const int opened = sqlite3_open_v2(database.c_str(), &raw_db,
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

// ---------------------------------------------------------------------------------------------
// The suite's side: it takes the frames under the read's bounds and kills the reader when a
// bound is reached or the read has ended.

/// The reader's frames as the suite reads them, each read waiting at most until the deadline.
class FrameReader {
  public:
    enum class Got { all, end, late, broken };

    FrameReader(int fd, Clock::time_point deadline) : m_fd(fd), m_deadline(deadline) {
        m_buffer.resize(k_pipe_buffer_bytes);
    }

    /// The frames of a reader's whole output, read once it has ended: whatever it wrote, cut at
    /// any byte, ends as `end` or `broken`, never past `output`.
    explicit FrameReader(std::string output)
        : m_fd(-1),
          m_deadline(Clock::time_point::max()),
          m_buffer(std::move(output)),
          m_end(m_buffer.size()),
          m_all_given(true) {}

    /// Fills `bytes` whole. `end` when the pipe ends before the first byte, `broken` when it ends
    /// later or fails.
    Got read(char* bytes, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (m_start == m_end) {
                const Got got = refill();
                if (got != Got::all) {
                    return got == Got::end && done > 0 ? Got::broken : got;
                }
            }
            const std::size_t take = std::min(size - done, m_end - m_start);
            std::memcpy(bytes + done, m_buffer.data() + m_start, take);
            m_start += take;
            done += take;
        }
        return Got::all;
    }

  private:
    Got refill() {
        if (m_all_given) {
            return Got::end;
        }
        for (;;) {
            const auto left = m_deadline - Clock::now();
            if (left <= Clock::duration::zero()) {
                return Got::late;
            }
            pollfd watch{m_fd, POLLIN, 0};
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(left);
            const int ready = ::poll(&watch, 1, static_cast<int>(wait.count()));
            if (ready < 0 && errno != EINTR) {
                return Got::broken;
            }
            if (ready <= 0) {
                continue;  // interrupted, or the deadline: checked above
            }
            const ssize_t got = ::read(m_fd, m_buffer.data(), m_buffer.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (got <= 0) {
                return got == 0 ? Got::end : Got::broken;
            }
            m_start = 0;
            m_end = static_cast<std::size_t>(got);
            return Got::all;
        }
    }

    int m_fd;
    Clock::time_point m_deadline;
    std::string m_buffer;
    std::size_t m_start = 0;
    std::size_t m_end = 0;
    /// Set for a whole output in memory: nothing more comes once m_buffer is taken.
    bool m_all_given = false;
};

std::string past_time_budget() {
    return fmt::format("the query ran past its {} s budget", k_spool_query_budget.count());
}

/// How the frames ended: with the reader's last frame, at a bound of the suite's, or early.
enum class Ending { finished, cut, broken };

/// Takes the reader's frames into a SpoolRead up to the read's bounds, one frame at a time.
class FrameTaker {
  public:
    FrameTaker(FrameReader& in, SpoolRead& read) : m_in(in), m_read(read) {}

    /// Takes frames until the reader's last, a bound of the suite's, or an early end.
    Ending take_all() {
        for (;;) {
            std::array<char, k_frame_header_bytes> header{};
            if (const auto got = m_in.read(header.data(), header.size());
                got != FrameReader::Got::all) {
                return cut_by_time_or_broken(got);
            }
            const auto kind = static_cast<Frame>(header[0]);
            std::uint64_t length = 0;
            std::memcpy(&length, header.data() + 1, sizeof length);
            if (const std::optional<Ending> ending = take(kind, length)) {
                return *ending;
            }
        }
    }

  private:
    /// Takes one frame of `kind` whose payload is `length` bytes; none while more are to come.
    std::optional<Ending> take(Frame kind, std::uint64_t length) {
        switch (kind) {
            case Frame::text:
            case Frame::other:
                return take_body(kind, length);
            case Frame::done:
                return Ending::finished;
            case Frame::row:
            case Frame::row_count:
                return take_row(kind, length);
            case Frame::no_memory:
                m_read.cut = fmt::format("the query used more than the {} MiB of memory it may use",
                                         k_spool_heap_budget >> 20);
                return Ending::finished;
            case Frame::too_big:
                m_read.cut =
                    fmt::format("a body is longer than the {} MiB the suite reads of one value",
                                k_spool_body_bytes_limit >> 20);
                return Ending::finished;
            case Frame::refused:
            case Frame::failed:
                return take_message(kind, length);
        }
        return Ending::broken;  // a frame of no kind the reader sends
    }

    /// A row's body: kept when it is text and valid UTF-8, within the bounds of rows and bytes.
    std::optional<Ending> take_body(Frame kind, std::uint64_t length) {
        if (m_rows == k_spool_row_limit) {
            m_read.cut =
                fmt::format("it holds more than the {} rows the suite reads", k_spool_row_limit);
            return Ending::cut;
        }
        ++m_rows;
        if (kind == Frame::other) {
            note_pending(SpoolRow::Body{});
            return std::nullopt;
        }
        if (length > k_spool_body_bytes_limit - m_kept_bytes) {
            m_read.cut = fmt::format("its bodies pass the {} MiB the suite keeps",
                                     k_spool_body_bytes_limit >> 20);
            return Ending::cut;
        }
        std::string body;
        if (const auto got = read_payload(length, body); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        if (!support::is_valid_utf8(body)) {
            note_pending(SpoolRow::Body{std::nullopt, true});
            return std::nullopt;
        }
        note_pending(SpoolRow::Body{m_read.bodies.size(), false});
        m_kept_bytes += body.size();
        m_read.bodies.push_back(std::move(body));
        return std::nullopt;
    }

    /// A row the reader described, or the count of all rows.
    std::optional<Ending> take_row(Frame kind, std::uint64_t length) {
        if (length > k_longest_message ||
            (kind == Frame::row && m_read.rows.size() > k_rows_described)) {
            return Ending::broken;
        }
        std::string payload;
        if (const auto got = read_payload(length, payload); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        if (kind == Frame::row_count) {
            m_read.row_count = std::strtoull(payload.c_str(), nullptr, 10);
            return std::nullopt;
        }
        SpoolRow row = parse_row(payload);
        // Pending rows are described in the order their bodies came.
        if (row.delivery == "pending" && m_next_pending < m_pending_bodies.size()) {
            row.body = m_pending_bodies[m_next_pending++];
        }
        m_read.rows.push_back(std::move(row));
        return std::nullopt;
    }

    /// Why the reader refused the spool or failed: its last frame.
    Ending take_message(Frame kind, std::uint64_t length) {
        if (length > k_longest_message) {
            return Ending::broken;
        }
        std::string message;
        if (const auto got = read_payload(length, message); got != FrameReader::Got::all) {
            return cut_by_time_or_broken(got);
        }
        // Either may quote the spool's own names: a column's, an index's in SQLite's message.
        if (kind == Frame::refused) {
            m_read.refusal = support::terminal_safe(message);
        } else {
            m_read.notes.push_back(fmt::format("the suite could not read the spool: {}",
                                               support::terminal_safe(message)));
        }
        return Ending::finished;
    }

    /// What became of a pending row, kept for the first rows the reader describes.
    void note_pending(SpoolRow::Body body) {
        if (m_pending_bodies.size() <= static_cast<std::size_t>(k_rows_described)) {
            m_pending_bodies.push_back(body);
        }
    }

    /// A frame's payload of `length` bytes, which the caller has bounded.
    FrameReader::Got read_payload(std::uint64_t length, std::string& payload) {
        payload.assign(static_cast<std::size_t>(length), '\0');
        return m_in.read(payload.data(), payload.size());
    }

    Ending cut_by_time_or_broken(FrameReader::Got got) {
        if (got == FrameReader::Got::late) {
            m_read.cut = past_time_budget();
            return Ending::cut;
        }
        return Ending::broken;
    }

    FrameReader& m_in;
    SpoolRead& m_read;
    std::size_t m_rows = 0;
    /// What became of the first pending rows, for the rows the reader describes after them.
    std::vector<SpoolRow::Body> m_pending_bodies;
    std::size_t m_next_pending = 0;
    std::size_t m_kept_bytes = 0;
};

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

/// The most a reader in reader mode may write that the read's bounds can still need: every body
/// up to the bytes kept, a header for each row up to the row limit, and the rows described with
/// the count and the last frame. What comes past it can only be past a bound already.
constexpr std::size_t k_reader_output_cap =
    k_spool_body_bytes_limit + (k_spool_row_limit + 1) * k_frame_header_bytes +
    (k_rows_described + 4) * (k_frame_header_bytes + k_longest_message);

}  // namespace

SpoolRead read_spool_copy(const fs::path& database, std::string_view query) {
    SpoolRead read;
    std::optional<support::WriteConfinement> confinement;
    try {
        confinement = support::WriteConfinement::build({database.parent_path()});
    } catch (const std::system_error& error) {
        read.refusal = fmt::format("its reader cannot be confined to its copy: {}", error.what());
        return read;
    }
    const std::string query_text(query);
    try {
        support::PipeEnds pipe = support::make_cloexec_pipe();
        const auto deadline = Clock::now() + k_spool_query_budget;
        // Fork without exec is safe here: the suite runs its cases in one thread, and its only
        // other thread (the interrupt clean-up's) waits in sigwait or for the registry's lock,
        // which ForkedChild holds across the fork; so no lock that the reader takes (the C
        // library's, whose allocator's locks fork itself resets, and SQLite's, which only this
        // thread uses) is held by a thread the child does not have. The child never returns
        // into GoogleTest, and SQL can reach no descriptor it inherited.
        support::ForkedChild reader = support::ForkedChild::start([&] {
            pipe.read.reset();
            FrameWriter out([fd = pipe.write.get()](std::string_view bytes) {
                return support::write_all(fd, bytes) == 0;
            });
            run_reader(out, database, confinement ? &*confinement : nullptr, query_text);
            out.flush();
            return 0;
        });
        pipe.write.reset();  // The child's is now the only one: its end ends the pipe.
        FrameReader in(pipe.read.get(), deadline);
        const Ending ending = FrameTaker(in, read).take_all();
        // Whatever the reader still does (its rows past a bound, its clean-up) is of no use.
        reader.kill();
        const support::ExitStatus status = reader.reap();
        if (ending == Ending::broken) {
            read.notes.push_back(
                fmt::format("the spool's reader ended before its last row, with {}",
                            how_it_ended(status.exit_code, status.term_signal)));
        }
    } catch (const std::system_error& error) {
        read.notes.push_back(fmt::format("the suite could not read the spool: {}", error.what()));
    }
    return read;
}

int run_spool_reader_mode(int argc, char** argv) {
    if (argc != 4 || argv[1] != k_spool_reader_mode_argument) {
        return -1;
    }
    // Frames are bytes: a text mode's newline translation would corrupt them.
    support::make_stdout_binary();
    FrameWriter out([](std::string_view bytes) {
        return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size();
    });
    run_reader(out, fs::path(argv[2]), nullptr, argv[3]);
    out.flush();
    return std::fflush(stdout) == 0 ? 0 : 1;
}

SpoolRead read_spool_copy_through(const fs::path& program, const fs::path& database,
                                  std::string_view query) {
    SpoolRead read;
    try {
        support::RunOutcome outcome = support::Command(program)
                                          .args({std::string(k_spool_reader_mode_argument),
                                                 database.string(), std::string(query)})
                                          .confine_writes({database.parent_path()})
                                          .timeout(k_spool_query_budget)
                                          .capture_cap(k_reader_output_cap)
                                          .run_and_capture();
        FrameReader in(std::move(outcome.stdout_bytes));
        const Ending ending = FrameTaker(in, read).take_all();
        if (ending == Ending::broken && outcome.hit_time_limit) {
            read.cut = past_time_budget();
        } else if (ending == Ending::broken) {
            read.notes.push_back(
                fmt::format("the spool's reader ended before its last row, with {}",
                            how_it_ended(outcome.exit_code, outcome.term_signal)));
        }
    } catch (const std::system_error& error) {
        read.notes.push_back(fmt::format("the suite could not read the spool: {}", error.what()));
    }
    return read;
}

SpoolRead pending_spool_bodies(const fs::path& home, std::string_view agent) {
    const fs::path spool = home / ".zor" / "veskery" / std::string(agent) / "spool.db";
    SpoolCopy copy = copy_spool(home, spool);
    SpoolRead read;
    if (copy.refusal.empty() && copy.dir) {
        read = read_spool_copy(copy.database);
        read.copied = true;
    } else {
        if (copy.file_system_full) {
            read.cannot_judge = fmt::format(
                "cannot judge the spool {}: the suite could not copy it out of the sandbox "
                "because the file system is full ({}); the product may have filled it",
                support::terminal_safe(spool.string()), support::terminal_safe(copy.refusal));
        }
        read.refusal = std::move(copy.refusal);
    }
    read.notes.insert(read.notes.begin(), copy.notes.begin(), copy.notes.end());
    return read;
}

std::string shown_bodies(const SpoolRead& read) {
    return shown_list(read.bodies);
}

std::vector<std::string> spool_read_notes(const SpoolRead& read) {
    std::vector<std::string> notes;
    if (!read.refusal.empty()) {
        notes.push_back(fmt::format("the suite did not read the spool: {}", read.refusal));
    }
    if (!read.cut.empty()) {
        notes.push_back(fmt::format("the suite stopped reading the spool: {}", read.cut));
    }
    notes.insert(notes.end(), read.notes.begin(), read.notes.end());
    return notes;
}

namespace {

/// The start of a body as a note quotes it: its first characters, quoted and escaped.
std::string shown_quoted_start(std::string_view body) {
    const std::size_t cut = cut_at_character(body, k_described_body_start);
    return quote_escaped(body.substr(0, cut)) + (cut < body.size() ? "\u2026" : "");
}

}  // namespace

std::vector<std::string> spool_check_notes(const fs::path& home, std::string_view agent,
                                           const SpoolRead& read, std::string_view type_marker,
                                           std::string_view kind_marker) {
    std::vector<std::string> notes = spool_read_notes(read);
    const fs::path spool_dir = home / ".zor" / "veskery";
    const fs::path spool = spool_dir / std::string(agent) / "spool.db";
    // What is at the spool's path the read found already: copied, refused (its note says why),
    // or nothing.
    const std::string_view what = read.copied             ? "exists"
                                  : !read.refusal.empty() ? "was not read"
                                                          : "does not exist";
    notes.push_back(fmt::format(
        "the spool {} {}; the spools under {}: {}", support::terminal_safe(spool.string()), what,
        support::terminal_safe(spool_dir.string()), noted_listing(list_dir(home, spool_dir))));
    if (!read.row_count) {
        return notes;
    }
    std::string rows = fmt::format("the spool's `messages` holds {} rows", *read.row_count);
    std::vector<std::string> left_out;
    for (const SpoolRow& row : read.rows) {
        std::string why;
        if (row.delivery != "pending") {
            why = row.delivery == "null" ? "not pending: its `delivered` is NULL" : "delivered";
        } else if (row.type != "text") {
            why = fmt::format("its body is not text but {}", row.type);
        } else if (row.body.not_utf8) {
            why = "its body is not valid UTF-8";
        } else if (!row.body.index) {
            continue;  // not read: the list of bodies says where the read stopped
        } else if (const std::string& body = read.bodies[*row.body.index];
                   !contains(body, type_marker) || !contains(body, kind_marker)) {
            why = fmt::format("another event: {}", shown_quoted_start(body));
        } else {
            continue;  // the row counts (its body may still fail other checks)
        }
        left_out.push_back(fmt::format("id {} ({})", support::terminal_safe(row.id), why));
    }
    if (!left_out.empty()) {
        rows += "; not counted: ";
        for (std::size_t i = 0; i < left_out.size(); ++i) {
            rows += (i == 0 ? "" : ", ") + left_out[i];
        }
    }
    if (read.rows.size() > static_cast<std::size_t>(k_rows_described)) {
        rows += fmt::format("; rows after the first {} not described", k_rows_described);
    }
    notes.push_back(std::move(rows));
    return notes;
}

bool has_event(const std::vector<std::string>& bodies, std::string_view type_marker,
               std::string_view kind_marker) {
    for (const auto& body : bodies) {
        if (contains(body, type_marker) && contains(body, kind_marker)) {
            return true;
        }
    }
    return false;
}

}  // namespace suite
