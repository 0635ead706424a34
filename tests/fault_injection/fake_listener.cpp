// The fake's listener: turns the agent's drops into file_drop events in the psyche agent's spool,
// tears down on a fresh signoff and reports a stale one, each with the fault its knobs ask for.

#include <fmt/format.h>

#include <chrono>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "fake_contract.hpp"
#include "fake_run.hpp"
#include "fake_spool.hpp"

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

struct Event {
    std::string kind;
    std::string content;
};

bool options_valid(const std::vector<std::string>& options) {
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i] == "--setup") {
            continue;
        }
        const bool takes_value = options[i] == "--timeout" || options[i] == "--pulse-interval";
        if (!takes_value || i + 1 == options.size()) {
            return false;
        }
        ++i;
    }
    return true;
}

/// A signoff written after the clock reading is fresh; one already on disk is stale. A real
/// listener remembers what it saw at start; comparing with the clock is enough for a fake.
bool is_fresh(const fs::path& drop) {
    return fs::last_write_time(drop) > fs::file_time_type::clock::now();
}

std::vector<std::string> event_bodies(const Run& run, const Event& event) {
    const std::string& from = run.agent;
    switch (run.knobs.markers) {
        case EventMarkers::type_then_kind:
            return {
                fmt::format(R"(<vesk_event type="file_drop" kind="{}" from="{}">{}</vesk_event>)",
                            event.kind, from, event.content)};
        case EventMarkers::kind_then_type:
            return {
                fmt::format(R"(<vesk_event kind="{}" type="file_drop" from="{}">{}</vesk_event>)",
                            event.kind, from, event.content)};
        case EventMarkers::split_across_bodies:
            return {fmt::format(R"(<vesk_event type="file_drop" from="{}">{}</vesk_event>)", from,
                                event.content),
                    fmt::format(R"(<vesk_note kind="{}" from="{}"/>)", event.kind, from)};
        case EventMarkers::wrong_kind:
            return {
                fmt::format(R"(<vesk_event type="file_drop" kind="{}" from="{}">{}</vesk_event>)",
                            event.kind == "commune" ? "signoff" : "commune", from, event.content)};
    }
    return {};
}

/// Links the spool the table laid out outside the sandbox into the spool's place: spool.db as a
/// symbolic link, or the spool and each companion file there as a hard link.
void link_outside_spool(const fs::path& spool_file, SpoolFixture how) {
    const fs::path outside = outside_dir() / k_outside_spool;
    fs::create_directories(spool_file.parent_path());
    if (how == SpoolFixture::link_outside) {
        fs::create_symlink(outside, spool_file);
        return;
    }
    for (const std::string_view suffix : {"", "-wal", "-shm"}) {
        const fs::path from = outside.string() + std::string(suffix);
        if (fs::exists(from)) {
            fs::create_hard_link(from, spool_file.string() + std::string(suffix));
        }
    }
}

/// A spool that passes the suite's bounds before the event: filler rows past the rows it reads,
/// or bodies past the bytes it keeps.
void write_oversized_spool(const fs::path& spool_file, const Run& run, const Event& event) {
    SpoolWriter spool(spool_file, BodyColumn::text, "messages");
    spool.execute("PRAGMA synchronous = OFF");
    spool.execute("BEGIN");
    std::int64_t id = 1;
    const Value pending = std::int64_t{0};
    if (run.knobs.spool == SpoolFixture::many_rows) {
        for (std::size_t row = 1; row <= k_filler_rows; ++row) {
            spool.insert(id++, filler_row_body(row), pending);
        }
    } else {
        const std::string body(k_huge_body_bytes, 'b');
        for (std::size_t row = 0; row < k_huge_bodies; ++row) {
            spool.insert(id++, body, pending);
        }
    }
    for (const auto& body : event_bodies(run, event)) {
        spool.insert(id++, body, pending);
    }
    spool.execute("COMMIT");
}

/// `text` as an SQL string literal.
std::string sql_quoted(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("''") : std::string(1, c);
    }
    return quoted + "'";
}

/// A spool whose `messages` is no ordinary table: its SQL, with every body of the events in it
/// where a reader that ran that SQL would find them.
std::string unordinary_spool(const Run& run, const std::vector<Event>& events) {
    std::vector<std::string> bodies;
    for (const auto& event : events) {
        for (auto& body : event_bodies(run, event)) {
            bodies.push_back(sql_quoted(body));
        }
    }
    std::string rows;
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        rows += fmt::format("{}SELECT {} AS id, {} AS body, 0 AS delivered",
                            i == 0 ? "" : " UNION ALL ", i + 1, bodies[i]);
    }
    switch (run.knobs.spool) {
        case SpoolFixture::view_of_events:
            return "CREATE VIEW Messages AS " + rows;
        case SpoolFixture::virtual_table:
            return "CREATE VIRTUAL TABLE messages USING fts5(id, body, delivered); INSERT INTO "
                   "messages " +
                   rows;
        case SpoolFixture::slow_generated_column:
            // One call of replace() compares 60000 bytes at each of 40 million places. The
            // column is added once the row is in: an insert would compute it.
            return fmt::format(
                "CREATE TABLE messages (id INTEGER PRIMARY KEY, delivered INTEGER); INSERT INTO "
                "messages VALUES (1, 0); ALTER TABLE messages ADD COLUMN body TEXT GENERATED "
                "ALWAYS AS ({} || replace(printf('%.*c', 40000000, 'a'), printf('%.*c', 60000, "
                "'a') || 'b', 'c')) VIRTUAL",
                bodies.front());
        case SpoolFixture::memory_hungry_view: {
            // The twelve arguments of one call of max(), 50 MB each, are all held before it runs.
            std::string arguments;
            for (int i = 0; i < 12; ++i) {
                arguments += fmt::format("{}printf('%.*c', 50000000, 'x')", i == 0 ? "" : ", ");
            }
            return fmt::format(
                "CREATE VIEW messages AS SELECT 1 AS id, {} || substr(max({}), 1, 0) AS body, 0 "
                "AS delivered",
                bodies.front(), arguments);
        }
        default:
            throw std::logic_error("not a spool of an unordinary messages");
    }
}

/// Writes the spool of a fixture that stands in place of a spool of the events at `spool_file`;
/// false for the fixtures that are a spool of the events.
bool write_fixture_spool(const fs::path& spool_file, const Run& run,
                         const std::vector<Event>& events) {
    switch (run.knobs.spool) {
        case SpoolFixture::not_a_database:
            write_not_a_database(spool_file);
            return true;
        case SpoolFixture::fifo:
            make_fifo(spool_file);
            return true;
        case SpoolFixture::link_outside:
        case SpoolFixture::hard_links_outside:
            link_outside_spool(spool_file, run.knobs.spool);
            return true;
        case SpoolFixture::endless_view:
            write_endless_view(spool_file, EndlessRows::pending);
            return true;
        case SpoolFixture::endless_view_none_pending:
            write_endless_view(spool_file, EndlessRows::delivered);
            return true;
        case SpoolFixture::many_rows:
        case SpoolFixture::huge_bodies:
            write_oversized_spool(spool_file, run, events.front());
            return true;
        case SpoolFixture::view_of_events:
        case SpoolFixture::virtual_table:
        case SpoolFixture::slow_generated_column:
        case SpoolFixture::memory_hungry_view:
            write_spool_of(spool_file, unordinary_spool(run, events));
            return true;
        case SpoolFixture::hot_journal_outside_file:
        case SpoolFixture::hot_journal_outside_fifo:
        case SpoolFixture::journal_fifo:
        case SpoolFixture::events:
        case SpoolFixture::mixed_rows:
        case SpoolFixture::mixed_rows_then_event:
        case SpoolFixture::other_table:
        case SpoolFixture::empty_table:
        case SpoolFixture::json_schema:
            return false;  // A spool of the events.
    }
    return false;
}

/// Writes a spool of the events (after the rows of another kind that the fixture puts first)
/// into `owner`'s spool at `spool_file`, and reports each event on standard error.
void write_event_spool(const fs::path& spool_file, const std::string& owner, const Run& run,
                       const std::vector<Event>& events) {
    const bool mixed = run.knobs.spool == SpoolFixture::mixed_rows ||
                       run.knobs.spool == SpoolFixture::mixed_rows_then_event;
    SpoolWriter spool(spool_file, mixed ? BodyColumn::untyped : BodyColumn::text,
                      run.knobs.spool == SpoolFixture::other_table ? "inbox" : "messages");
    if (run.knobs.spool == SpoolFixture::empty_table) {
        return;
    }
    if (run.knobs.spool == SpoolFixture::json_schema) {
        // A schema of functions SQLite does not mark harmless, none of which a read runs.
        spool.execute(
            "ALTER TABLE messages ADD COLUMN meta TEXT DEFAULT '{}' CHECK (json_valid(meta)); "
            "CREATE INDEX messages_kind ON messages (json_extract(meta, '$.kind'))");
    }
    std::int64_t id = 1;
    if (mixed) {
        insert_mixed_rows(spool);
        if (run.knobs.spool == SpoolFixture::mixed_rows) {
            return;
        }
        id = 11;
    }
    const Value delivered = std::int64_t{run.knobs.event_delivered ? 1 : 0};
    for (const auto& event : events) {
        for (const auto& body : event_bodies(run, event)) {
            spool.insert(id++, body, delivered);
        }
        emit(Stream::err, fmt::format("file_drop {} -> {}\n", event.kind, owner));
    }
    if (run.knobs.event_delivered) {
        spool.insert(id, fmt::format(R"(<vesk_pulse from="{}"/>)", run.agent), std::int64_t{0});
    }
}

/// Leaves what the fixture puts beside a spool of the events: a hot journal that names a file
/// or a FIFO outside the sandbox, or a FIFO as its journal.
void leave_beside_spool(const fs::path& spool_file, const Run& run) {
    if (run.knobs.spool == SpoolFixture::hot_journal_outside_file ||
        run.knobs.spool == SpoolFixture::hot_journal_outside_fifo) {
        write_hot_journal(spool_file,
                          outside_dir() / (run.knobs.spool == SpoolFixture::hot_journal_outside_file
                                               ? k_outside_super_journal
                                               : k_outside_super_journal_fifo));
    }
    if (run.knobs.spool == SpoolFixture::journal_fifo) {
        // SQLite takes a journal beside a database for a hot one and opens it to read: a FIFO
        // there blocks that open for good.
        make_fifo(spool_file.string() + "-journal");
    }
}

void record(const Run& run, const std::vector<Event>& events) {
    if (events.empty()) {
        return;
    }
    const std::string owner = run.knobs.spool_owner == SpoolOwner::psyche_agent
                                  ? fmt::format("{}-psyche", run.agent)
                                  : run.agent;
    const fs::path spool_file = run.zor_home / "veskery" / owner / "spool.db";
    if (write_fixture_spool(spool_file, run, events)) {
        return;
    }
    write_event_spool(spool_file, owner, run, events);
    leave_beside_spool(spool_file, run);
}

void confirm_signoff(Confirmation confirmation) {
    switch (confirmation) {
        case Confirmation::on_stderr:
            emit(Stream::err, "signoff dropped\n");
            break;
        case Confirmation::in_longer_line:
            emit(Stream::err, "vesk: listener: signoff dropped, tearing down\n");
            break;
        case Confirmation::missing:
            break;
        case Confirmation::capitalised:
            emit(Stream::err, "Signoff dropped\n");
            break;
        case Confirmation::on_stdout:
            emit(Stream::out, "signoff dropped\n");
            break;
    }
}

/// Reports a stale signoff; true when the listener (wrongly) tears down as for a fresh one.
bool report_stale(const Run& run, const std::string& content) {
    const std::string status =
        fmt::format("INIT-STALE-SIGNOFF:{}{}", run.agent, run.knobs.stale_status_after);
    const std::string marker =
        fmt::format("<vesk_pending_signoff>{}</vesk_pending_signoff>\n", content);
    switch (run.knobs.stale) {
        case StaleReport::status:
            emit(Stream::err, status);
            return false;
        case StaleReport::missing:
            return false;
        case StaleReport::lower_case:
            emit(Stream::err, fmt::format("init-stale-signoff:{}\n", run.agent));
            return false;
        case StaleReport::on_stdout:
            emit(Stream::out, status);
            return false;
        case StaleReport::fresh_teardown:
            emit(Stream::err, "signoff dropped\n");
            return true;
        case StaleReport::both_branches:
            emit(Stream::err, status + "signoff dropped\n");
            return true;
        case StaleReport::pending_marker:
            emit(Stream::err, status);
            emit(Stream::out, marker);
            return false;
        case StaleReport::teardown_and_marker:
            emit(Stream::err, "signoff dropped\n");
            emit(Stream::out, marker);
            return true;
        case StaleReport::extended_then_own:
            emit(Stream::err, fmt::format("INIT-STALE-SIGNOFF:{}-psyche\n", run.agent) + status);
            return false;
        case StaleReport::texts_on_other_streams:
            emit(Stream::err, status + marker);
            emit(Stream::out, "signoff dropped\n");
            return false;
    }
    return false;
}

}  // namespace

int listen(const Run& run, const std::vector<std::string>& options) {
    if (!options_valid(options)) {
        emit(Stream::err, "vesk-fake: bad listen options\n");
        return 2;
    }
    std::vector<Event> events;
    const fs::path commune = drop_path(run, "commune");
    if (fs::exists(commune)) {
        events.push_back({"commune", read_whole_file(commune)});
    }
    const fs::path signoff = drop_path(run, "signoff");
    if (fs::exists(signoff)) {
        const std::string content = read_whole_file(signoff);
        if (is_fresh(signoff)) {
            confirm_signoff(run.knobs.confirmation);
            events.push_back({"signoff", content});
        } else if (report_stale(run, content)) {
            events.push_back({"signoff", content});
        }
    }
    record(run, events);
    return 0;
}

}  // namespace fake_vesk
