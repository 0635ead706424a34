#include "spool_reader.hpp"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "report.hpp"
#include "sandbox_walk.hpp"
#include "text.hpp"

namespace suite {

namespace fs = std::filesystem;

using support::same_mount;
using support::SandboxEntry;
using support::status_at;
using support::walk_from_home;

namespace {

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

/// How long the spool query may run, on top of the busy timeout. A real spool of one case holds a
/// handful of rows and is read in well under a millisecond; 2 s is a thousand times that on a
/// loaded machine, and keeps a spool that never ends (a `messages` view over an endless recursive
/// query) from adding more than that to a case.
constexpr std::chrono::seconds k_spool_query_budget{2};
/// How often (in SQLite virtual machine instructions) the query checks its budget: a few
/// microseconds of work, so the check costs nothing and the budget is kept closely.
constexpr int k_spool_budget_check_interval = 1000;
/// The most SQLite may allocate for the query, counted from before it starts: room for one value
/// at the length limit below and as much again for the page cache and the sorter. Sorting for
/// ORDER BY is kept in memory (temp_store=MEMORY), where this bounds it. Measured with a
/// `messages` view of endless 4 KiB rows: the default temp_store=FILE spilled 1.3 GB of unlinked
/// temporary files into TMPDIR within the time budget; in memory, this budget stops the query
/// after about 0.4 s at about 140 MB resident.
constexpr sqlite3_int64 k_spool_heap_budget = sqlite3_int64{128} << 20;

/// The query's time and memory budget, checked by SQLite's progress handler.
struct QueryBudget {
    std::chrono::steady_clock::time_point deadline;
    sqlite3_int64 heap_limit = 0;
    /// Set when the budget stopped the query: which part of it.
    std::string exceeded;
};

/// SQLite's progress handler: a non-zero result interrupts the running statement.
int stop_past_budget(void* context) {
    auto& budget = *static_cast<QueryBudget*>(context);
    if (std::chrono::steady_clock::now() >= budget.deadline) {
        budget.exceeded =
            fmt::format("the query ran past its {} s budget", k_spool_query_budget.count());
        return 1;
    }
    if (sqlite3_memory_used() >= budget.heap_limit) {
        budget.exceeded = fmt::format("the query used more than the {} MiB of memory it may use",
                                      k_spool_heap_budget >> 20);
        return 1;
    }
    return 0;
}

/// The spool's companion files, which SQLite opens beside it.
constexpr std::array<std::string_view, 3> k_spool_companions{"-journal", "-wal", "-shm"};

/// Whether SQLite may open the spool that `entry` reached: a regular file with one link (a second
/// link may lead outside the sandbox), whose companions, where present, are the same. Looked at,
/// never opened: opening a FIFO blocks.
bool spool_file_may_be_opened(const SandboxEntry& entry) {
    const auto acceptable = [](const support::FileStatus& status) {
        return S_ISREG(status.mode) && status.links == 1;
    };
    if (!entry.refusal.empty() || !entry.status || !acceptable(*entry.status)) {
        return false;
    }
    for (const std::string_view suffix : k_spool_companions) {
        const std::string name = entry.name + std::string(suffix);
        const auto status = status_at(entry.parent.get(), name.c_str());
        if (!status ? errno != ENOENT
                    : !acceptable(*status) || !same_mount(*status, *entry.status)) {
            return false;
        }
    }
    return true;
}

}  // namespace

SpoolRead pending_spool_bodies(const fs::path& home, std::string_view agent) {
    SpoolRead read;
    const fs::path spool = home / ".zor" / "veskery" / std::string(agent) / "spool.db";
    const SandboxEntry entry = walk_from_home(home, spool);
    if (!spool_file_may_be_opened(entry)) {
        return read;  // Missing (opening would create it), or not the suite's to open.
    }
    // Opened where the walk found it, links inside the sandbox resolved; the walk has just looked
    // at every component, and SQLITE_OPEN_NOFOLLOW also refuses a link that is put there, or at a
    // companion file, after that.
    sqlite3* raw_db = nullptr;
    const int open_result =
        sqlite3_open_v2(entry.path.c_str(), &raw_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                            SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                        nullptr);
    const std::unique_ptr<sqlite3, DatabaseCloser> db(raw_db);  // Owns the handle even on error.
    if (open_result != SQLITE_OK) {
        return read;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_limit(db.get(), SQLITE_LIMIT_LENGTH, static_cast<int>(k_spool_body_bytes_limit));
    // Sorting stays in memory, where the heap budget bounds it, rather than in temporary files
    // under TMPDIR, which nothing would bound but the time budget. Should the pragma fail, the
    // time budget still ends the query.
    static_cast<void>(
        sqlite3_exec(db.get(), "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr));
    QueryBudget budget{std::chrono::steady_clock::now() + k_spool_query_budget,
                       sqlite3_memory_used() + k_spool_heap_budget,
                       {}};
    // Installed before the statement is prepared: reading the schema counts too.
    sqlite3_progress_handler(db.get(), k_spool_budget_check_interval, stop_past_budget, &budget);
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                           &raw_statement, nullptr) != SQLITE_OK) {
        read.cut = budget.exceeded;
        return read;
    }
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
    std::size_t rows = 0;
    std::size_t kept_bytes = 0;
    // A step that fails ends the list; the rows read before it stay.
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (rows == k_spool_row_limit) {
            read.cut =
                fmt::format("it holds more than the {} rows the suite reads", k_spool_row_limit);
            break;
        }
        ++rows;
        if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
            continue;
        }
        const auto* text = sqlite3_column_text(statement.get(), 0);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
        if (size > k_spool_body_bytes_limit - kept_bytes) {
            read.cut = fmt::format("its bodies pass the {} MiB the suite keeps",
                                   k_spool_body_bytes_limit >> 20);
            break;
        }
        std::string body(reinterpret_cast<const char*>(text), size);
        if (support::is_valid_utf8(body)) {
            kept_bytes += size;
            read.bodies.push_back(std::move(body));
        }
    }
    if (step == SQLITE_INTERRUPT) {
        read.cut = budget.exceeded;
    } else if (step == SQLITE_TOOBIG) {
        read.cut = fmt::format("a body is longer than the {} MiB the suite reads of one value",
                               k_spool_body_bytes_limit >> 20);
    }
    return read;
}

std::string shown_bodies(const SpoolRead& read) {
    std::string list = shown_list(read.bodies);
    if (!read.cut.empty()) {
        list += fmt::format(" (the suite stopped reading the spool: {})", read.cut);
    }
    return list;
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
