#include "listener.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "data_paths.hpp"
#include "directory_watch.hpp"
#include "drop_file.hpp"
#include "errors.hpp"
#include "event_body.hpp"
#include "spool.hpp"

namespace vesk {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

/// How long the watch waits from `now` until `wake`; time_point::max() waits as long as it can.
milliseconds wait_from(Clock::time_point now, Clock::time_point wake) {
    // Round up: waking a fraction early would only spin once more.
    return wake == Clock::time_point::max() ? milliseconds(INT_MAX)
                                            : std::chrono::ceil<milliseconds>(wake - now);
}

/// The drops of one agent as seen by one look into its .claude directory.
struct Look {
    std::optional<DropFile> commune;
    std::optional<DropFile> signoff;
};

class Listener {
  public:
    Listener(const ListenerConfig& config, const Streams& streams)
        : m_config(config),
          m_streams(streams),
          m_psyche(config.agent.psyche()),
          m_claude_dir(config.work_dir / ".claude") {}

    ListenOutcome run();

  private:
    /// Refuses to start, creating nothing, when a spool could not be opened: a path too long for
    /// SQLite, or (without --setup) a spool that does not exist.
    void check_spools() const;
    /// Starts the watches, then takes the start time.
    void start_watching();
    /// Looks at both drops once, then opens the spools and takes what the look found. Returns
    /// the outcome when a drop ends the run at once.
    std::optional<ListenOutcome> take_first_look();
    /// Announces the listener and waits for drops until one ends the run or the timeout passes.
    ListenOutcome listen();

    Look look() const;
    void open_spools();
    /// Records the commune drop; a trigger when it is new.
    std::optional<ListenOutcome> take_commune(const DropFile& drop);
    /// Records the fresh signoff drop and announces the teardown.
    ListenOutcome take_signoff(const DropFile& drop);
    /// A look after the start (the .claude directory appeared, or events were lost): every
    /// drop counts as arrived, except a signoff that is exactly the stale one seen at the start.
    std::optional<ListenOutcome> take_look_while_listening(const Look& seen);
    /// Keeps the stale signoff seen at the start, so that only a changed one is taken later.
    void set_aside_stale_signoff(const DropFile& drop);
    std::optional<ListenOutcome> take_event(const WatchEvent& event);
    /// Takes a batch of events that the watch reported together; a signoff ends the batch.
    std::optional<ListenOutcome> take_events(const std::vector<WatchEvent>& events);
    RecordResult record(const DropFile& drop);
    void write_pulse(Clock::time_point now) const;
    [[nodiscard]] std::string timeout_text() const;

    const ListenerConfig& m_config;
    const Streams& m_streams;
    AgentName m_psyche;
    std::filesystem::path m_claude_dir;
    DirectoryWatch m_watch;
    std::optional<int> m_work_watch;
    std::optional<int> m_claude_watch;
    FileTime m_start;                  ///< the start by the file system's clock
    Clock::time_point m_steady_start;  ///< the same start, for the timeout and the heartbeat
    /// What the watch reported between the start and the first look.
    std::vector<WatchEvent> m_start_events;
    std::optional<DropFile> m_stale_signoff;
    std::optional<Spool> m_psyche_spool;
};

Look Listener::look() const {
    return {read_drop_file(drop_file_path(m_config.work_dir, m_config.agent, DropKind::commune),
                           DropKind::commune),
            read_drop_file(drop_file_path(m_config.work_dir, m_config.agent, DropKind::signoff),
                           DropKind::signoff)};
}

void Listener::open_spools() {
    const auto mode = m_config.setup == SetupMode::prepare ? SpoolOpenMode::create_if_missing
                                                           : SpoolOpenMode::must_exist;
    // The agent's own spool is only prepared here: what waits in it is for the agent, not for
    // the listener.
    Spool::open(spool_path(m_config.data_dir, m_config.agent), mode);
    m_psyche_spool = Spool::open(spool_path(m_config.data_dir, m_psyche), mode);
}

RecordResult Listener::record(const DropFile& drop) {
    const std::string body = file_drop_event_body(
        {drop.kind, m_config.agent.str(), drop.path, drop.modified, drop.body});
    return m_psyche_spool->record_once("file_drop", body, drop.dedupe_key());
}

std::optional<ListenOutcome> Listener::take_commune(const DropFile& drop) {
    const RecordResult recorded = record(drop);
    if (!recorded.inserted) {
        write_line(m_streams.err,
                   fmt::format("vesk: {}: commune drop {} is already recorded as event {}; "
                               "not recorded again",
                               m_config.agent.str(), printable_path(drop.path), recorded.id));
        return std::nullopt;
    }
    write_line(m_streams.out, fmt::format("PULSE_TRIGGER agent={} psyche={} event={}",
                                          m_config.agent.str(), m_psyche.str(), recorded.id));
    return ListenOutcome::pulse_trigger;
}

ListenOutcome Listener::take_signoff(const DropFile& drop) {
    const RecordResult recorded = record(drop);
    write_line(m_streams.out, fmt::format("SIGNOFF agent={} psyche={} event={}",
                                          m_config.agent.str(), m_psyche.str(), recorded.id));
    write_line(m_streams.err, fmt::format("vesk: {}: signoff dropped (event {}{}); tearing down",
                                          m_config.agent.str(), recorded.id,
                                          recorded.inserted ? "" : ", recorded by an earlier run"));
    return ListenOutcome::signoff;
}

std::optional<ListenOutcome> Listener::take_look_while_listening(const Look& seen) {
    std::optional<ListenOutcome> outcome;
    if (seen.commune) {
        outcome = take_commune(*seen.commune);
    }
    if (seen.signoff) {
        const bool stale_as_before = m_stale_signoff &&
                                     seen.signoff->same_drop_as(*m_stale_signoff) &&
                                     seen.signoff->modified <= m_start;
        if (!stale_as_before) {
            outcome = take_signoff(*seen.signoff);
        }
    }
    return outcome;
}

std::optional<ListenOutcome> Listener::take_event(const WatchEvent& event) {
    switch (event.kind) {
        case WatchEventKind::overflow:
            return take_look_while_listening(look());
        case WatchEventKind::watch_gone:
            if (event.watch == m_claude_watch) {
                m_claude_watch.reset();  // wait for the directory to come back
            } else if (event.watch == m_work_watch) {
                throw InputError(fmt::format("working directory {} was removed while listening",
                                             printable_path(m_config.work_dir)));
            }
            return std::nullopt;
        case WatchEventKind::directory_created:
            if (event.watch != m_work_watch || event.name != ".claude") {
                return std::nullopt;
            }
            m_claude_watch = m_watch.add(m_claude_dir, DirectoryWatch::Interest::files);
            // Drops written between the directory's creation and the watch are only found by
            // looking.
            return m_claude_watch ? take_look_while_listening(look()) : std::nullopt;
        case WatchEventKind::file_written:
            break;
    }
    if (!m_claude_watch || event.watch != *m_claude_watch) {
        return std::nullopt;
    }
    // Only the agent's two drop names are taken. Everything else written in .claude is not for
    // this listener: other agents' drops, a writer's temporary files, and the close of the
    // start-time probe, which the kernel may report as "#<inode>" (agent names hold no '#').
    for (const DropKind kind : {DropKind::commune, DropKind::signoff}) {
        if (event.name != drop_file_name(m_config.agent, kind)) {
            continue;
        }
        // A drop written while listening is fresh whatever its time says.
        const auto drop = read_drop_file(m_claude_dir / event.name, kind);
        if (!drop) {
            return std::nullopt;  // already gone again: nothing to take
        }
        return kind == DropKind::commune ? take_commune(*drop) : take_signoff(*drop);
    }
    return std::nullopt;
}

std::optional<ListenOutcome> Listener::take_events(const std::vector<WatchEvent>& events) {
    std::optional<ListenOutcome> outcome;
    for (const WatchEvent& event : events) {
        if (auto ended = take_event(event)) {
            outcome = ended;
            if (*ended == ListenOutcome::signoff) {
                break;  // a teardown ends the run at once
            }
        }
    }
    return outcome;
}

void Listener::set_aside_stale_signoff(const DropFile& drop) {
    m_stale_signoff = drop;
    write_line(m_streams.err,
               fmt::format("INIT-STALE-SIGNOFF:{} {} was written {}, not after the listener "
                           "started at {}; ignored, still listening",
                           m_config.agent.str(), printable_path(drop.path),
                           rfc3339_utc(drop.modified), rfc3339_utc(m_start)));
}

void Listener::write_pulse(Clock::time_point now) const {
    write_line(m_streams.out,
               fmt::format("PULSE agent={} elapsed_ms={}", m_config.agent.str(),
                           std::chrono::duration_cast<milliseconds>(now - m_steady_start).count()));
}

std::string Listener::timeout_text() const {
    return m_config.timeout ? fmt::format("{}", m_config.timeout->count()) : "none";
}

void Listener::check_spools() const {
    // Both spools' paths first, so that a data directory too deep for SQLite is named as such,
    // and --setup does not prepare one spool and then fail on the other's longer path.
    for (const AgentName& agent : {m_config.agent, m_psyche}) {
        Spool::check_path_length(spool_path(m_config.data_dir, agent));
    }
    if (m_config.setup == SetupMode::prepare) {
        return;
    }
    for (const AgentName& agent : {m_config.agent, m_psyche}) {
        const auto path = spool_path(m_config.data_dir, agent);
        if (std::error_code ec; !std::filesystem::exists(path, ec)) {
            throw InputError(fmt::format(
                "agent {} has no spool at {}; run 'vesk poll {} listen --setup' to prepare it",
                agent.str(), printable_path(path), m_config.agent.str()));
        }
    }
}

void Listener::start_watching() {
    // Watch before the start reading and before the first look: a drop written after the start
    // is then either seen by the look with a later time, or reported by the watch.
    m_work_watch = m_watch.add(m_config.work_dir, DirectoryWatch::Interest::subdirectories);
    if (!m_work_watch) {
        throw InputError(
            fmt::format("working directory {} does not exist", printable_path(m_config.work_dir)));
    }
    m_claude_watch = m_watch.add(m_claude_dir, DirectoryWatch::Interest::files);
    // The start as the file system's own clock gives it, so that "modified after the start" is
    // never wrong by a clock tick.
    m_start = file_clock_now(m_claude_dir);
    m_steady_start = Clock::now();
}

std::optional<ListenOutcome> Listener::take_first_look() {
    if (m_config.seams.before_first_look) {
        m_config.seams.before_first_look();
    }
    // Read before preparing anything, so that a bad drop leaves every file as it was.
    const Look first = m_claude_watch ? look() : Look{};
    if (m_config.seams.after_first_look) {
        m_config.seams.after_first_look();
    }
    // A signoff written after the watch began is fresh even if its time ties with the start.
    m_start_events = m_watch.wait(milliseconds(0));
    const bool signoff_written_since_start =
        std::any_of(m_start_events.begin(), m_start_events.end(), [&](const WatchEvent& e) {
            return e.kind == WatchEventKind::file_written && e.watch == m_claude_watch &&
                   e.name == drop_file_name(m_config.agent, DropKind::signoff);
        });
    open_spools();

    std::optional<ListenOutcome> outcome;
    if (first.commune) {
        outcome = take_commune(*first.commune);
    }
    if (first.signoff) {
        if (first.signoff->modified > m_start || signoff_written_since_start) {
            outcome = take_signoff(*first.signoff);
        } else {
            set_aside_stale_signoff(*first.signoff);
        }
    }
    return outcome;
}

ListenOutcome Listener::listen() {
    write_line(m_streams.out,
               fmt::format("LISTENING agent={} dir={} timeout_ms={}", m_config.agent.str(),
                           printable_path(m_claude_dir), timeout_text()));
    // Events that came in during the start are taken first, as later ones are: all of them up
    // to a signoff, so that a commune does not leave a signoff behind it unrecorded (the next
    // run would take that signoff for stale).
    if (auto ended = take_events(m_start_events)) {
        return *ended;
    }

    const std::optional<Clock::time_point> deadline =
        m_config.timeout ? std::optional(m_steady_start + *m_config.timeout) : std::nullopt;
    const bool pulsing = m_config.pulse_interval.count() > 0;
    Clock::time_point next_pulse = m_steady_start + m_config.pulse_interval;
    while (true) {
        const Clock::time_point now = Clock::now();
        if (deadline && now >= *deadline) {
            break;
        }
        if (pulsing && now >= next_pulse) {
            write_pulse(now);
            next_pulse += m_config.pulse_interval;
            continue;
        }
        Clock::time_point wake = deadline.value_or(Clock::time_point::max());
        if (pulsing) {
            wake = std::min(wake, next_pulse);
        }
        if (auto ended = take_events(m_watch.wait(wait_from(now, wake)))) {
            return *ended;
        }
    }
    write_line(m_streams.out,
               fmt::format("TIMEOUT agent={} after_ms={}", m_config.agent.str(), timeout_text()));
    return ListenOutcome::timed_out;
}

ListenOutcome Listener::run() {
    check_spools();
    start_watching();
    if (auto ended = take_first_look()) {
        // The first look's commune ends the run, but a signoff written during the start must not
        // be left behind: the next run would take it for stale.
        if (*ended != ListenOutcome::signoff) {
            if (auto later = take_events(m_start_events)) {
                ended = later;
            }
        }
        return *ended;
    }
    return listen();
}

}  // namespace

ListenOutcome run_listener(const ListenerConfig& config, const Streams& streams) {
    Listener listener(config, streams);
    return listener.run();
}

}  // namespace vesk
