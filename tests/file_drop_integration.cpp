// Integration cases for vesk's file drops.
//
// Each working case builds a throwaway home directory, drops one or two Markdown files into
// <home>/work/.claude, runs one vesk command against that sandbox and judges what the run left:
// exit code, standard output and error, the psyche agent's spool, and the files on disk. The
// product is never linked in: its executable's absolute path is fixed at build time.
//
// Layout of this file: the shared fixtures (failure plumbing, file steps, sandbox home, product
// command, spool reader), then the cases, then the table of cases and main.

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "command.hpp"
#include "interrupt_cleanup.hpp"
#include "product_path.hpp"
#include "temp_dir.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The vesk executable every case runs; fixed when this suite is built (product_path.hpp).
const std::string_view k_product_path = suite::product_path;

// ---------------------------------------------------------------------------------------------
// Failure plumbing

/// A set-up step that could not be done (a directory, a file, a start of the product). It ends
/// the case; the harness reports its message at the step's position.
class StepFailure : public std::runtime_error {
  public:
    StepFailure(const std::string& message, std::source_location where)
        : std::runtime_error(message), m_where(where) {}
    const std::source_location& where() const { return m_where; }

  private:
    std::source_location m_where;
};

/// Ends the case at once with `message` when `condition` does not hold.
#define CHECK_OR_FAIL(condition, ...) \
    if (condition) {                  \
    } else                            \
        GTEST_FAIL() << fmt::format(__VA_ARGS__)

/// A check without a message of its own reports the expression it tested.
#define CHECK_EXPR(condition, expression_text) \
    CHECK_OR_FAIL(condition, "assertion failed: {}", expression_text)

/// An exit code as the cases show it: Some(<code>) or None.
struct ExitCode {
    std::optional<std::int32_t> code;

    static ExitCode some(std::int32_t value) { return ExitCode{value}; }
    bool operator==(const ExitCode&) const = default;
};

std::string to_string(const ExitCode& exit_code) {
    return exit_code.code ? fmt::format("Some({})", *exit_code.code) : std::string("None");
}

// Used by GoogleTest when an equality check on exit codes fails.
[[maybe_unused]] void PrintTo(const ExitCode& exit_code, std::ostream* out) {
    *out << to_string(exit_code);
}

/// A text quoted and escaped: double quotes around it, with quotes, backslashes and control
/// characters backslash-escaped.
std::string quote_escaped(std::string_view text) {
    return fmt::format("{:?}", text);
}

/// A list of texts, each quoted and escaped, in "[" and "]" with ", " between entries.
std::string quote_escaped_list(const std::vector<std::string>& texts) {
    return fmt::format("{}", texts);
}

// ---------------------------------------------------------------------------------------------
// File steps. Each one either does its job or ends the case with the file system's error.

void create_dir_all(const fs::path& dir,
                    std::source_location where = std::source_location::current()) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error) {
        throw StepFailure(
            fmt::format("cannot create directory {}: {}", dir.string(), error.message()), where);
    }
}

/// Writes `bytes` as the whole content of `file`, creating or replacing it.
void write_file(const fs::path& file, std::string_view bytes,
                std::source_location where = std::source_location::current()) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
    }
    if (!out) {
        throw StepFailure(fmt::format("cannot write {}: {}", file.string(),
                                      std::generic_category().message(errno)),
                          where);
    }
}

/// Reads the whole of `file` as UTF-8 text; bytes that are not valid UTF-8 end the case.
std::string read_utf8_file(const fs::path& file,
                           std::source_location where = std::source_location::current()) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes;
    if (in) {
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (!in && !in.eof()) {
        throw StepFailure(fmt::format("cannot read {}: {}", file.string(),
                                      std::generic_category().message(errno)),
                          where);
    }
    if (!support::is_valid_utf8(bytes)) {
        throw StepFailure(
            fmt::format("cannot read {}: stream did not contain valid UTF-8", file.string()),
            where);
    }
    return bytes;
}

/// Moves the last write of `file` to `when`, leaving its access time, through a handle opened for
/// writing without creating or truncating. A handle that cannot be opened ends the case; a time
/// that cannot be set does not: the file then keeps the time of its write.
void set_modified_time(const fs::path& file, std::chrono::system_clock::time_point when,
                       std::source_location where = std::source_location::current()) {
    const support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) {
        throw StepFailure(fmt::format("cannot open {} for writing: {}", file.string(),
                                      std::generic_category().message(errno)),
                          where);
    }
    const auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    const std::array<timespec, 2> times{timespec{0, UTIME_OMIT},
                                        timespec{static_cast<std::time_t>(nanos / 1'000'000'000),
                                                 static_cast<long>(nanos % 1'000'000'000)}};
    // Ignored on purpose: a file system that cannot set times still holds a valid drop.
    static_cast<void>(::futimens(fd.get(), times.data()));
}

/// Whether something (a file or a directory) is at `p`: its metadata can be read.
bool path_exists(const fs::path& p) {
    std::error_code error;
    const auto status = fs::status(p, error);
    return !error && fs::exists(status);
}

/// Full paths of the entries directly inside `dir`, in the order the directory yields them;
/// empty when `dir` cannot be read. Entries that cannot be read are skipped.
std::vector<std::string> list_dir(const fs::path& dir) {
    std::vector<std::string> entries;
    std::error_code error;
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        entries.push_back(it->path().string());
    }
    return entries;
}

// ---------------------------------------------------------------------------------------------
// Sandbox home and drop files

/// A throwaway home directory owned by one case; removed with everything in it (also what the
/// product wrote there) when the case ends, pass or fail.
class SandboxHome {
  public:
    explicit SandboxHome(support::TempDir dir) : m_dir(std::move(dir)) {}
    const fs::path& path() const { return m_dir.path(); }

  private:
    support::TempDir m_dir;
};

/// Escapes a text for a JSON string value. Ordinary paths come out unchanged; a quote or a
/// control character in the product's path would otherwise make settings.json invalid JSON.
std::string json_string_content(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += fmt::format("\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    return out;
}

/// The coding assistant's settings that name the product executable.
std::string settings_json(std::string_view product_path) {
    std::string path_text(product_path);
    std::replace(path_text.begin(), path_text.end(), '\\', '/');
    const std::string value = json_string_content(path_text);
    return fmt::format(R"({{"env":{{"VESK":"{}","LIVE":"{} live"}},"hooks":{{}}}})", value, value);
}

/// Creates <home> with .claude/plugins, .claude/settings.json and .claude/LIVE_AGENT_IDS.json.
SandboxHome make_sandbox_home(std::source_location where = std::source_location::current()) {
    auto dir = [&] {
        try {
            return support::TempDir::create("file-drop-home-");
        } catch (const std::exception& error) {
            throw StepFailure(error.what(), where);
        }
    }();
    SandboxHome home(std::move(dir));
    const fs::path claude = home.path() / ".claude";
    create_dir_all(claude / "plugins", where);
    write_file(claude / "settings.json", settings_json(k_product_path), where);
    write_file(claude / "LIVE_AGENT_IDS.json", R"({"ids":[],"last_used":""})", where);
    return home;
}

/// "<prefix>-<process id>-<nanoseconds since 1970>": distinct across cases and runs.
std::string unique_agent_name(std::string_view prefix) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A signed 64-bit nanosecond count lasts until 2262; a clock set before 1970 counts as 0.
    const std::uint64_t clock = nanos > 0 ? static_cast<std::uint64_t>(nanos) : 0;
    return fmt::format("{}-{}-{}", prefix, static_cast<std::uint32_t>(::getpid()), clock);
}

/// <dir>/.claude/<agent>-<kind>.md. Only forms the path.
fs::path drop_file_path(const fs::path& dir, std::string_view agent, std::string_view kind) {
    return dir / ".claude" / fmt::format("{}-{}.md", agent, kind);
}

// ---------------------------------------------------------------------------------------------
// Product command

/// A command for the product whose home and data lookups all land in the sandbox.
support::Command product_command(const fs::path& home) {
    support::Command command{fs::path(k_product_path)};
    command.env("HOME", home.string())
        .env("USERPROFILE", home.string())
        .env("ZOR_HOME", (home / ".zor").string())
        .env("ZOR_TRAMPOLINE_GUARD", "1");
    return command;
}

/// Runs the command to its end; a start or wait that fails ends the case with
/// "<failure_text>: <error>".
support::RunOutcome run_product(const support::Command& command, std::string_view failure_text,
                                std::source_location where = std::source_location::current()) {
    try {
        return command.run_and_capture();
    } catch (const std::system_error& error) {
        throw StepFailure(fmt::format("{}: {}", failure_text, error.what()), where);
    }
}

constexpr std::string_view k_listener_spawn = "listener failed to spawn";
constexpr std::string_view k_download_spawn = "psyche-download failed to spawn";

/// The run pattern of every listener case: "poll", <agent>, "listen", then `options`.
support::RunOutcome run_listener(const fs::path& home, const fs::path& work,
                                 const std::string& agent, std::vector<std::string> options,
                                 std::source_location where = std::source_location::current()) {
    std::vector<std::string> args{"poll", agent, "listen"};
    args.insert(args.end(), options.begin(), options.end());
    auto command = product_command(home);
    command.current_dir(work).args(args).timeout(15s);
    return run_product(command, k_listener_spawn, where);
}

/// The run pattern of the psyche-download cases: "live", "psyche-download", <agent>.
support::RunOutcome run_psyche_download(
    const fs::path& home, const fs::path& work, const std::string& agent,
    std::source_location where = std::source_location::current()) {
    auto command = product_command(home);
    command.current_dir(work).args({"live", "psyche-download", agent}).timeout(10s);
    return run_product(command, k_download_spawn, where);
}

/// Output bytes as the cases judge them: UTF-8, each invalid sequence replaced by U+FFFD.
std::string text_of(std::string_view bytes) {
    return support::lossy_utf8(bytes);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// ---------------------------------------------------------------------------------------------
// Spool reader

struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StatementFinalizer {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

/// The bodies of <base>/veskery/<agent>/spool.db's undelivered messages in ascending id order.
/// Never fails: a spool that is missing or unreadable reads as empty, so that the case's own
/// check reports the absent event together with what it saw.
std::vector<std::string> pending_spool_bodies(const fs::path& base, std::string_view agent) {
    std::vector<std::string> bodies;
    const fs::path spool = base / "veskery" / std::string(agent) / "spool.db";
    if (!path_exists(spool)) {
        return bodies;  // Opening would create the file.
    }
    sqlite3* raw_db = nullptr;
    const int open_result = sqlite3_open_v2(
        spool.c_str(), &raw_db,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
        nullptr);
    const std::unique_ptr<sqlite3, DatabaseCloser> db(raw_db);  // Owns the handle even on error.
    if (open_result != SQLITE_OK) {
        return bodies;
    }
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(),
                           "SELECT body FROM messages WHERE delivered = 0 ORDER BY id ASC", -1,
                           &raw_statement, nullptr) != SQLITE_OK) {
        return bodies;
    }
    const std::unique_ptr<sqlite3_stmt, StatementFinalizer> statement(raw_statement);
    // A step that fails ends the list; the rows read before it stay.
    while (sqlite3_step(statement.get()) == SQLITE_ROW) {
        if (sqlite3_column_type(statement.get(), 0) != SQLITE_TEXT) {
            continue;
        }
        const auto* text = sqlite3_column_text(statement.get(), 0);
        const auto size = static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 0));
        std::string body(reinterpret_cast<const char*>(text), size);
        if (support::is_valid_utf8(body)) {
            bodies.push_back(std::move(body));
        }
    }
    return bodies;
}

/// Whether one body carries both markers.
bool has_event(const std::vector<std::string>& bodies, std::string_view type_marker,
               std::string_view kind_marker) {
    for (const auto& body : bodies) {
        if (contains(body, type_marker) && contains(body, kind_marker)) {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Cases

/// Where a case is defined, for the harness's report.
struct CaseSite {
    int line;
};

/// Writes a drop of `kind` holding `body` into <work>/.claude, creating both directories as
/// needed, and gives the drop's path.
fs::path place_drop(const fs::path& work, const std::string& agent, std::string_view kind,
                    std::string_view body,
                    std::source_location where = std::source_location::current()) {
    create_dir_all(work, where);
    const fs::path drop = drop_file_path(work, agent, kind);
    create_dir_all(drop.parent_path(), where);
    write_file(drop, body, where);
    return drop;
}

/// The agent whose spool receives a listener's events: "<agent>-psyche".
std::string psyche_agent(const std::string& agent) {
    return fmt::format("{}-psyche", agent);
}

/// <home>/.zor/psyches/tracked/agents/<agent>/live_context.md.
fs::path live_context_path(const fs::path& home, const std::string& agent) {
    return home / ".zor" / "psyches" / "tracked" / "agents" / agent / "live_context.md";
}

#define SUITE_CASE(name)                      \
    constexpr CaseSite name##_site{__LINE__}; \
    void name()

SUITE_CASE(scan_emits_file_drop_event) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("scan1");
    const fs::path work = home / "work";
    const fs::path drop = place_drop(work, agent, "commune", "phase 30 scan-emit test body");

    const auto outcome =
        run_listener(home, work, agent, {"--setup", "--timeout", "800", "--pulse-interval", "3"});
    const ExitCode exit_code{outcome.exit_code};
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("listener should exit 0 (PULSE_TRIGGER or signoff); got code={} stderr={}",
                       to_string(exit_code), stderr_text);

    const std::string psyche = psyche_agent(agent);
    const auto bodies = pending_spool_bodies(home / ".zor", psyche);
    CHECK_OR_FAIL(has_event(bodies, R"(type="file_drop")", R"(kind="commune")"),
                  "expected a file_drop kind=commune EVENT in {}'s spool; got {} bodies: {}",
                  psyche, bodies.size(), quote_escaped_list(bodies));
}

SUITE_CASE(wrapper_consume_happy_path) {}

SUITE_CASE(wrapper_retains_on_exit_nonzero) {}

SUITE_CASE(signoff_listener_exits_zero) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("sgnf");
    const fs::path work = home / "work";
    const fs::path drop = place_drop(work, agent, "signoff", "phase 30 e2e signoff body");

    // A last write 60 s ahead of the clock makes the drop fresh for the listener.
    set_modified_time(drop, std::chrono::system_clock::now() + 60s);

    const auto outcome = run_listener(home, work, agent, {"--setup", "--timeout", "800"});
    const ExitCode exit_code{outcome.exit_code};
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("signoff teardown MUST exit 0 (D10 + D12 + SC5); got code={} stderr={}",
                       to_string(exit_code), stderr_text);
    CHECK_OR_FAIL(contains(stderr_text, "signoff dropped"),
                  "expected 'signoff dropped' confirmation on stderr; got: {}", stderr_text);

    const std::string psyche = psyche_agent(agent);
    const auto bodies = pending_spool_bodies(home / ".zor", psyche);
    CHECK_OR_FAIL(has_event(bodies, R"(type="file_drop")", R"(kind="signoff")"),
                  "expected file_drop kind=signoff EVENT in {}'s spool; bodies={}", psyche,
                  quote_escaped_list(bodies));
}

SUITE_CASE(psyche_download_appends_pending_commune) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("psdl");
    const fs::path work = home / "work";
    const fs::path drop = place_drop(work, agent, "commune", "delta content for SC6");

    const auto outcome = run_psyche_download(home, work, agent);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0)) << fmt::format(
        "psyche-download MUST exit 0 (Pending append makes payload Some); got code={} stdout={} "
        "stderr={}",
        to_string(exit_code), stdout_text, stderr_text);
    CHECK_OR_FAIL(contains(stdout_text, "## Pending Commune (written "),
                  "expected mtime-shaped Pending Commune header on stdout; got: {}", stdout_text);
    CHECK_OR_FAIL(contains(stdout_text, "delta content for SC6"),
                  "expected commune body on stdout; got: {}", stdout_text);
    CHECK_OR_FAIL(path_exists(drop),
                  "D-E-01: drop file must persist post-run (psyche-download is read-only); "
                  "expected at {}",
                  drop.string());

    const fs::path data_dir = home / ".zor";
    const fs::path context = live_context_path(home, agent);
    CHECK_OR_FAIL(path_exists(context),
                  "on-disk context file must be created at {}; ZOR_HOME contents under {} = {}",
                  context.string(), data_dir.string(), quote_escaped_list(list_dir(data_dir)));

    const std::string context_text = read_utf8_file(context);
    CHECK_OR_FAIL(contains(context_text, "## Pending Commune (written "),
                  "on-disk context missing header; got: {}", quote_escaped(context_text));
    CHECK_OR_FAIL(contains(context_text, "delta content for SC6"),
                  "on-disk context missing body; got: {}", quote_escaped(context_text));
}

SUITE_CASE(psyche_download_appends_both_pending_when_both_exist) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("psdl2");
    const fs::path work = home / "work";
    const fs::path commune = place_drop(work, agent, "commune", "commune body one");
    const fs::path signoff = place_drop(work, agent, "signoff", "signoff body two");

    const auto outcome = run_psyche_download(home, work, agent);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout = text_of(outcome.stdout_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("psyche-download exit 0; stdout={}", stdout);

    const auto commune_at = stdout.find("## Pending Commune (written ");
    CHECK_OR_FAIL(commune_at != std::string::npos, "missing Pending Commune mtime header");
    const auto signoff_at = stdout.find("## Pending Signoff (written ");
    CHECK_OR_FAIL(signoff_at != std::string::npos, "missing Pending Signoff mtime header");
    CHECK_OR_FAIL(commune_at < signoff_at,
                  "commune must precede signoff in append order (D11); commune@{} signoff@{} "
                  "stdout={}",
                  commune_at, signoff_at, stdout);
    CHECK_EXPR(contains(stdout, "commune body one"), R"(stdout.contains("commune body one"))");
    CHECK_EXPR(contains(stdout, "signoff body two"), R"(stdout.contains("signoff body two"))");
    CHECK_OR_FAIL(path_exists(commune), "D-E-01: commune drop must persist: {}", commune.string());
    CHECK_OR_FAIL(path_exists(signoff), "D-E-01: signoff drop must persist: {}", signoff.string());

    const fs::path context = live_context_path(home, agent);
    CHECK_OR_FAIL(path_exists(context), "on-disk context file must be created: {}",
                  context.string());
    const std::string ctx_body = read_utf8_file(context);
    const auto ctx_commune_at = ctx_body.find("## Pending Commune (written ");
    CHECK_OR_FAIL(ctx_commune_at != std::string::npos, "on-disk context missing commune header");
    const auto ctx_signoff_at = ctx_body.find("## Pending Signoff (written ");
    CHECK_OR_FAIL(ctx_signoff_at != std::string::npos, "on-disk context missing signoff header");
    CHECK_OR_FAIL(ctx_commune_at < ctx_signoff_at, "on-disk commune must precede signoff: {}",
                  quote_escaped(ctx_body));
    CHECK_EXPR(contains(ctx_body, "commune body one"), R"(ctx_body.contains("commune body one"))");
    CHECK_EXPR(contains(ctx_body, "signoff body two"), R"(ctx_body.contains("signoff body two"))");
}

SUITE_CASE(wrapper_kind_validation_rejects_rogue_kind) {}

SUITE_CASE(wrapper_path_validation_rejects_non_claude_dir) {}

/// Writes a signoff drop holding `body` and lets it age past the listener's start.
void place_stale_signoff(const fs::path& work, const std::string& agent, std::string_view body,
                         std::source_location where = std::source_location::current()) {
    place_drop(work, agent, "signoff", body, where);
    std::this_thread::sleep_for(50ms);
}

SUITE_CASE(stale_signoff_md_does_not_kill_fresh_live_start) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("stalesig");
    const fs::path work = home / "work";
    place_stale_signoff(work, agent, "gen42-stale-signoff-body-marker-XYZ");

    const auto outcome = run_listener(home, work, agent, {"--setup", "--timeout", "800"});
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    CHECK_OR_FAIL(!contains(stderr_text, "signoff dropped"),
                  "listener exited via normal-flow signoff teardown — init-stale discriminator "
                  "did NOT suppress the soft-stop. stdout={} stderr={}",
                  stdout_text, stderr_text);
    CHECK_OR_FAIL(!contains(stdout_text, "<vesk_pending_signoff"),
                  "stdout still emits the deprecated `<vesk_pending_signoff>` marker. stdout={}",
                  stdout_text);
}

SUITE_CASE(listener_emits_init_stale_signoff_status_for_stale_file) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("inistale");
    const fs::path work = home / "work";
    place_stale_signoff(work, agent, "stale body");

    const auto outcome = run_listener(home, work, agent, {"--setup", "--timeout", "800"});
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    const std::string status = fmt::format("INIT-STALE-SIGNOFF:{}", agent);
    CHECK_OR_FAIL(contains(stderr_text, status),
                  "stderr missing `{}` — listener init-stale discriminator did not fire. code={} "
                  "stdout={} stderr={}",
                  status, to_string(exit_code), stdout_text, stderr_text);
    CHECK_OR_FAIL(!contains(stderr_text, "signoff dropped"),
                  "both INIT-STALE-SIGNOFF and `signoff dropped` present — discriminator "
                  "branches are not mutually exclusive. stderr={}",
                  stderr_text);
}

// ---------------------------------------------------------------------------------------------
// Table of cases and entry

struct CaseRecord {
    const char* name;
    /// Set for a placeholder: the reason it is reported as ignored.
    const char* ignore_reason;
    int line;
    void (*body)();
};

// Handed to the harness in this order (alphabetical by name).
constexpr CaseRecord k_cases[] = {
    {"listener_emits_init_stale_signoff_status_for_stale_file", nullptr,
     listener_emits_init_stale_signoff_status_for_stale_file_site.line,
     listener_emits_init_stale_signoff_status_for_stale_file},
    {"psyche_download_appends_both_pending_when_both_exist", nullptr,
     psyche_download_appends_both_pending_when_both_exist_site.line,
     psyche_download_appends_both_pending_when_both_exist},
    {"psyche_download_appends_pending_commune", nullptr,
     psyche_download_appends_pending_commune_site.line, psyche_download_appends_pending_commune},
    {"scan_emits_file_drop_event", nullptr, scan_emits_file_drop_event_site.line,
     scan_emits_file_drop_event},
    {"signoff_listener_exits_zero", nullptr, signoff_listener_exits_zero_site.line,
     signoff_listener_exits_zero},
    {"stale_signoff_md_does_not_kill_fresh_live_start", nullptr,
     stale_signoff_md_does_not_kill_fresh_live_start_site.line,
     stale_signoff_md_does_not_kill_fresh_live_start},
    {"wrapper_consume_happy_path",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract locked by "
     "Plan 02 file_drop_handler_tests (unit)",
     wrapper_consume_happy_path_site.line, wrapper_consume_happy_path},
    {"wrapper_kind_validation_rejects_rogue_kind",
     "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H",
     wrapper_kind_validation_rejects_rogue_kind_site.line,
     wrapper_kind_validation_rejects_rogue_kind},
    {"wrapper_path_validation_rejects_non_claude_dir",
     "path containment canonically covered by Plan 02 file_drop_handler_tests::G",
     wrapper_path_validation_rejects_non_claude_dir_site.line,
     wrapper_path_validation_rejects_non_claude_dir},
    {"wrapper_retains_on_exit_nonzero",
     "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision locked by "
     "Plan 02 unit tests",
     wrapper_retains_on_exit_nonzero_site.line, wrapper_retains_on_exit_nonzero},
};

constexpr const char* k_suite_name = "file_drop_integration";

/// The value a placeholder carries as its test parameter, so that the harness's listing (and the
/// CTest discovery that reads it) tells placeholders from working cases.
constexpr const char* k_ignored_tag = "ignored";

/// Runs one case record's body; a placeholder is skipped with its reason unless the harness was
/// told to run ignored cases too.
class CaseTest : public testing::Test {
  public:
    explicit CaseTest(const CaseRecord& record) : m_record(record) {}

    void TestBody() override {
        if (m_record.ignore_reason != nullptr && !GTEST_FLAG_GET(also_run_disabled_tests)) {
            // GTEST_SKIP() with the placeholder's own position rather than this line's.
            GTEST_MESSAGE_AT_(__FILE__, m_record.line, m_record.ignore_reason,
                              testing::TestPartResult::kSkip);
            return;
        }
        try {
            m_record.body();
        } catch (const StepFailure& failure) {
            ADD_FAILURE_AT(failure.where().file_name(), static_cast<int>(failure.where().line()))
                << failure.what();
        }
    }

  private:
    const CaseRecord& m_record;
};

void register_cases() {
    for (const CaseRecord& record : k_cases) {
        const char* value_param = record.ignore_reason != nullptr ? k_ignored_tag : nullptr;
        testing::RegisterTest(k_suite_name, record.name, nullptr, value_param, __FILE__,
                              record.line, [&record]() -> testing::Test* {
                                  // GoogleTest takes ownership of the case object.
                                  return std::make_unique<CaseTest>(record).release();
                              });
    }
}

bool is_help_flag(std::string_view arg) {
    return arg == "--help" || arg == "-h" || arg == "-?" || arg == "/?" || arg == "--gtest_help";
}

}  // namespace

// The benchmarks include this file to time its fixtures; they bring their own main.
#ifndef FILE_DROP_INTEGRATION_NO_MAIN
int main(int argc, char** argv) {
    // First, before any other thread exists, so that every later thread inherits the blocked
    // interrupt signals: an interrupted run still kills its products and removes its sandboxes.
    support::install_interrupt_cleanup();
    // Products run in process groups of their own; a descendant that leaves the group is
    // re-parented to us, so that the runner can still kill and reap it.
    support::become_child_subreaper();

    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (!is_help_flag(argv[i])) {
            std::fprintf(stderr, "file_drop_integration: unknown argument '%s' (see --help)\n",
                         argv[i]);
            return 101;
        }
    }
    register_cases();
    return RUN_ALL_TESTS() == 0 ? 0 : 101;
}
#endif  // FILE_DROP_INTEGRATION_NO_MAIN
