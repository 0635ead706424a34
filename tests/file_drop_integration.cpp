// Integration cases for vesk's file drops.
//
// Each working case builds a throwaway home directory, drops one or two Markdown files into
// <home>/work/.claude, runs one vesk command against that sandbox and judges what the run left:
// exit code, standard output and error, the psyche agent's spool, and the files on disk. The
// product is never linked in: its executable's absolute path is fixed at build time.
//
// Layout of this file: the shared fixtures (failure plumbing, file steps, sandbox home, product
// command, spool reader), then the cases, then the table of cases and main.

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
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
#include "containment.hpp"
#include "interrupt_cleanup.hpp"
#include "product_path.hpp"
#include "sandbox_walk.hpp"
#include "subreaper.hpp"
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
// What a failure message shows of a text. Whatever a product writes, a report stays readable:
// each text it quotes (an output, a context file, a list of bodies, a listing) is cut past a
// bound, with a note of how much was left out.

/// The most bytes of one text a failure message quotes. Every real output and context file of
/// these cases is a few hundred bytes and is shown whole; a product that floods one still gets a
/// report that a terminal and a CI log can hold.
constexpr std::size_t k_shown_text_limit = std::size_t{64} << 10;

/// The length of the longest start of `text` of at most `limit` bytes that does not end inside a
/// UTF-8 sequence: a cut never splits a character.
std::size_t cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t cut = limit;
    // text[cut] is the first byte left out; while it continues a sequence (10xxxxxx), the
    // sequence began inside the part shown. A sequence has at most three continuation bytes.
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return cut;
}

/// The note after a text that was cut.
std::string left_out_note(std::uint64_t bytes) {
    return fmt::format("\u2026 [{} more bytes not shown]", bytes);
}

/// `text` as a failure message shows it: whole up to k_shown_text_limit, else its start and a
/// note of the bytes left out, `not_kept` (what the runner read past its capture cap) included.
std::string shown(std::string_view text, std::uint64_t not_kept = 0) {
    const std::size_t cut = cut_at_character(text, k_shown_text_limit);
    if (cut == text.size() && not_kept == 0) {
        return std::string(text);
    }
    return std::string(text.substr(0, cut)) + left_out_note(text.size() - cut + not_kept);
}

/// `text` quoted and escaped as a failure message shows it: cut before escaping, so the bound
/// counts the text's own bytes; the note stands after the closing quote.
std::string shown_quoted(std::string_view text) {
    const std::size_t cut = cut_at_character(text, k_shown_text_limit);
    std::string quoted = quote_escaped(text.substr(0, cut));
    if (cut < text.size()) {
        quoted += left_out_note(text.size() - cut);
    }
    return quoted;
}

/// The entries of a list that a failure message shows: all of them while their bytes fit
/// k_shown_text_limit; the entry that crosses the bound is cut at a character boundary and the
/// rest left out.
struct ShownEntries {
    std::vector<std::string> entries;
    /// Bytes of the entries left out, the cut part of the crossing entry included.
    std::uint64_t left_out = 0;
    bool cut = false;
};

ShownEntries fit_entries(const std::vector<std::string>& texts) {
    ShownEntries fit;
    std::size_t room = k_shown_text_limit;
    for (const std::string& text : texts) {
        if (fit.cut) {
            fit.left_out += text.size();
            continue;
        }
        const std::size_t cut = cut_at_character(text, room);
        if (cut == text.size()) {
            fit.entries.push_back(text);
            room -= cut;
            continue;
        }
        if (cut > 0) {
            fit.entries.push_back(text.substr(0, cut));
        }
        fit.left_out += text.size() - cut;
        fit.cut = true;
    }
    return fit;
}

/// A list of texts, quoted and escaped as quote_escaped_list() does, cut as fit_entries() says,
/// with a note of the bytes left out.
std::string shown_list(const std::vector<std::string>& texts) {
    const ShownEntries fit = fit_entries(texts);
    std::string list = quote_escaped_list(fit.entries);
    if (fit.cut) {
        list += left_out_note(fit.left_out);
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// File steps. Each one either does its job or ends the case with the file system's error.

void create_dir_all(const fs::path& dir,
                    std::source_location where = std::source_location::current()) {
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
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
    const auto failure = [&](int error) {
        return StepFailure(fmt::format("cannot write {}: {}", file.string(),
                                       std::generic_category().message(error)),
                           where);
    };
    // Under the temporary directories' lock: an interrupt's clean-up never races with it.
    const auto held = support::hold_temp_dirs();
    // Through a descriptor, so that the error reported is the one the system gave.
    support::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) {
        throw failure(errno);
    }
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw failure(written < 0 ? errno : EIO);
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // A close that fails (a deferred write error on a network file system) loses the content.
    if (::close(fd.release()) != 0) {
        throw failure(errno);
    }
}

// ---------------------------------------------------------------------------------------------
// Reads inside the sandbox. What the suite reads after a run (a context file, a spool, a
// listing) it reaches from <home> one component at a time, and never through a symbolic link or
// onto another mount: a product cannot make the suite read, change or remove anything outside
// its sandbox by leaving links or mounts in it.

/// The system's text for an error number.
std::string error_text(int error) {
    return std::generic_category().message(error);
}

using support::file_kind;
using support::same_file;
using support::same_mount;
using support::SandboxEntry;
using support::status_at;
using support::status_of;
using support::walk_from_home;

/// The most of a context file the suite reads. A live context holds a few sections of one
/// agent's drops, and the product refuses drops over 1 MiB; 64 MiB is far past any real context
/// and still small enough to hold and search in memory.
constexpr std::uint64_t k_context_read_limit = std::uint64_t{64} << 20;

/// Reads the whole of `file`, a regular file inside the sandbox `home`, as UTF-8 text. Anything
/// else at that path (a FIFO, a device, a socket, a directory, a symbolic link), a path that
/// leads through a link or across a mount, a file larger than k_context_read_limit, an error and
/// bytes that are not valid UTF-8 end the case, each with a message that names the path.
std::string read_utf8_file(const fs::path& home, const fs::path& file,
                           std::source_location where = std::source_location::current()) {
    const auto failure = [&](std::string_view why) {
        return StepFailure(fmt::format("cannot read {}: {}", file.string(), why), where);
    };
    const SandboxEntry entry = walk_from_home(home, file);
    if (!entry.refusal.empty()) {
        throw failure(entry.refusal);
    }
    if (!entry.status) {
        throw failure(error_text(ENOENT));
    }
    if (!S_ISREG(entry.status->mode)) {
        throw failure(fmt::format("not a regular file ({})", file_kind(entry.status->mode)));
    }
    // Looked at before it is opened, so that a FIFO or a device is never opened; should one be
    // swapped in meanwhile, the flags keep the open from blocking or making it our terminal.
    const support::UniqueFd fd(::openat(entry.parent.get(), entry.name.c_str(),
                                        O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        throw failure(error_text(errno));
    }
    const auto opened = status_of(fd.get());
    if (!opened) {
        throw failure(error_text(errno));
    }
    if (!S_ISREG(opened->mode) || !same_file(*opened, *entry.status)) {
        throw failure("it changed while the suite opened it");
    }
    const std::string bound = fmt::format("the {} bytes ({} MiB) the suite reads of a file",
                                          k_context_read_limit, k_context_read_limit >> 20);
    if (opened->size > k_context_read_limit) {
        throw failure(fmt::format("it holds {} bytes, more than {}", opened->size, bound));
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(opened->size) + 1);
    std::size_t size = 0;
    for (;;) {
        if (size == bytes.size()) {
            if (size > k_context_read_limit) {
                throw failure(fmt::format("it grew past {} while the suite read it", bound));
            }
            // The file grew since it was looked at; read on up to one byte past the bound.
            bytes.resize(std::min<std::size_t>(2 * size, k_context_read_limit + 1));
        }
        const ssize_t got = ::read(fd.get(), bytes.data() + size, bytes.size() - size);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            throw failure(error_text(errno));
        }
        if (got == 0) {
            break;
        }
        size += static_cast<std::size_t>(got);
    }
    bytes.resize(size);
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

/// The entries of a directory that a failure message lists.
struct Listing {
    /// Full paths, in the order the directory yields them.
    std::vector<std::string> entries;
    /// Whether the listing stopped before the directory's end.
    bool stopped = false;
};

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

/// Full paths of the entries directly inside `dir`, a directory inside the sandbox `home`,
/// reached as walk_from_home() does. Stops once the paths read fill k_shown_text_limit, since a
/// message shows no more: a directory with a million entries is not read whole. Empty when `dir`
/// cannot be read or is not reached that way; entries that cannot be read are skipped.
Listing list_dir(const fs::path& home, const fs::path& dir) {
    Listing listing;
    const SandboxEntry entry = walk_from_home(home, dir);
    if (!entry.refusal.empty() || !entry.status || !S_ISDIR(entry.status->mode)) {
        return listing;  // Nothing to list, or nothing the suite may list.
    }
    const int fd = ::openat(entry.parent.get(), entry.name.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return listing;
    }
    // Owns the descriptor from here on, also when fdopendir fails.
    const std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        return listing;
    }
    std::size_t bytes = 0;
    while (const dirent* found = ::readdir(stream.get())) {
        const std::string_view name = found->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        if (bytes >= k_shown_text_limit) {
            listing.stopped = true;
            break;
        }
        listing.entries.push_back((dir / name).string());
        bytes += listing.entries.back().size();
    }
    return listing;
}

/// A listing as a failure message shows it: quoted and escaped as quote_escaped_list() does,
/// cut as fit_entries() says, with a note when entries were left out or not read.
std::string shown_listing(const Listing& listing) {
    const ShownEntries fit = fit_entries(listing.entries);
    std::string list = quote_escaped_list(fit.entries);
    if (fit.cut && listing.stopped) {
        list +=
            fmt::format("\u2026 [{} more bytes not shown, further entries not read]", fit.left_out);
    } else if (fit.cut) {
        list += left_out_note(fit.left_out);
    } else if (listing.stopped) {
        list += "\u2026 [further entries not read]";
    }
    return list;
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

/// How long a listener case lets the product run: its own --timeout of 800 ms, with room for a
/// slow start on a loaded machine.
constexpr std::chrono::seconds k_listener_time_limit{15};
/// How long a psyche-download case lets the product run; a download ends by itself.
constexpr std::chrono::seconds k_download_time_limit{10};

/// The run pattern of every listener case: "poll", <agent>, "listen", then `options`.
support::RunOutcome run_listener(const fs::path& home, const fs::path& work,
                                 const std::string& agent, std::vector<std::string> options,
                                 std::source_location where = std::source_location::current()) {
    std::vector<std::string> args{"poll", agent, "listen"};
    args.insert(args.end(), options.begin(), options.end());
    auto command = product_command(home);
    command.current_dir(work).args(args).timeout(k_listener_time_limit);
    return run_product(command, k_listener_spawn, where);
}

/// The run pattern of the psyche-download cases: "live", "psyche-download", <agent>.
support::RunOutcome run_psyche_download(
    const fs::path& home, const fs::path& work, const std::string& agent,
    std::source_location where = std::source_location::current()) {
    auto command = product_command(home);
    command.current_dir(work)
        .args({"live", "psyche-download", agent})
        .timeout(k_download_time_limit);
    return run_product(command, k_download_spawn, where);
}

/// Why a run has no exit code: killed at its time limit `limit`, or ended by which signal; none
/// when it has one.
std::optional<std::string> why_no_exit_code(const support::RunOutcome& outcome,
                                            std::chrono::seconds limit) {
    if (outcome.exit_code) {
        return std::nullopt;
    }
    if (outcome.hit_time_limit) {
        return fmt::format("vesk was killed at the {} s limit", limit.count());
    }
    if (outcome.term_signal) {
        const char* name = ::sigabbrev_np(*outcome.term_signal);
        return fmt::format("vesk was ended by signal {} ({})", *outcome.term_signal,
                           name != nullptr ? fmt::format("SIG{}", name) : "unknown signal");
    }
    return "vesk ended without an exit code, and the runner saw no signal";
}

/// Says, beside every later failure of the case, why a run has no exit code: the messages show
/// a missing code as "None" and nothing more. Holds a GoogleTest trace for as long as it lives;
/// does nothing when the run exited by itself.
class NoExitCodeNote {
  public:
    NoExitCodeNote(const support::RunOutcome& outcome, std::chrono::seconds limit,
                   std::source_location where = std::source_location::current()) {
        if (auto why = why_no_exit_code(outcome, limit)) {
            m_trace.emplace(where.file_name(), static_cast<int>(where.line()), *why);
        }
    }

  private:
    std::optional<testing::ScopedTrace> m_trace;
};

/// An output stream of the product.
enum class Output { standard_output, standard_error };

/// Whether the runner kept all of the stream. A case must not judge one it did not keep whole:
/// the text it looks for, or must not find, may lie in the part that was not kept.
bool kept_whole(const support::RunOutcome& outcome, Output stream) {
    return (stream == Output::standard_output ? outcome.stdout_dropped : outcome.stderr_dropped) ==
           0;
}

/// Why a case cannot judge a stream that was not kept whole.
std::string cannot_judge(const support::RunOutcome& outcome, Output stream) {
    const bool out = stream == Output::standard_output;
    const std::uint64_t dropped = out ? outcome.stdout_dropped : outcome.stderr_dropped;
    const std::size_t kept = out ? outcome.stdout_bytes.size() : outcome.stderr_bytes.size();
    return fmt::format(
        "cannot judge {}: the product wrote {} bytes, more than the {} MiB the suite keeps ({} "
        "bytes not kept)",
        out ? "standard output" : "standard error", kept + dropped,
        support::k_default_capture_cap >> 20, dropped);
}

/// Ends the case when `stream` of `outcome` was not kept whole; comes before the first check
/// that judges the stream.
#define CHECK_KEPT_WHOLE(outcome, stream) \
    CHECK_OR_FAIL(kept_whole(outcome, stream), "{}", cannot_judge(outcome, stream))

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
/// The most rows the suite reads from a spool. A case looks for one event among a handful.
constexpr std::size_t k_spool_row_limit = 100'000;
/// The most bytes of bodies the suite keeps from a spool, and so the longest single value SQLite
/// hands it (SQLITE_LIMIT_LENGTH): the product refuses drops over 1 MiB, so no event is close.
constexpr std::size_t k_spool_body_bytes_limit = std::size_t{64} << 20;

/// The pending bodies of a spool, and why the read was cut short by one of its bounds.
struct SpoolRead {
    std::vector<std::string> bodies;
    /// Which bound cut the read; empty when none did.
    std::string cut;
};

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

/// The bodies of <home>/.zor/veskery/<agent>/spool.db's undelivered messages in ascending id
/// order. Never fails: a spool that is missing or unreadable reads as empty, so that the case's
/// own check reports the absent event together with what it saw. Unreadable too: a spool reached
/// through a symbolic link or across a mount, one that is not a regular file or has a second
/// link, and one with such a companion file. The read stops at the bounds above, keeping the rows
/// read so far, and says which bound cut it.
SpoolRead pending_spool_bodies(const fs::path& home, std::string_view agent) {
    SpoolRead read;
    const fs::path spool = home / ".zor" / "veskery" / std::string(agent) / "spool.db";
    if (!spool_file_may_be_opened(walk_from_home(home, spool))) {
        return read;  // Missing (opening would create it), or not the suite's to open.
    }
    // The walk has just looked at every component; SQLITE_OPEN_NOFOLLOW also refuses a link
    // that is put into the path, or at a companion file, after that.
    sqlite3* raw_db = nullptr;
    const int open_result =
        sqlite3_open_v2(spool.c_str(), &raw_db,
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

/// The bodies of a spool as a failure message lists them: shown as shown_list() does, and, when
/// a bound cut the read, a note that says so after the list.
std::string shown_bodies(const SpoolRead& read) {
    std::string list = shown_list(read.bodies);
    if (!read.cut.empty()) {
        list += fmt::format(" (the suite stopped reading the spool: {})", read.cut);
    }
    return list;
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
    const NoExitCodeNote exit_note(outcome, k_listener_time_limit);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("listener should exit 0 (PULSE_TRIGGER or signoff); got code={} stderr={}",
                       to_string(exit_code), shown(stderr_text, outcome.stderr_dropped));

    const std::string psyche = psyche_agent(agent);
    const SpoolRead spool = pending_spool_bodies(home, psyche);
    CHECK_OR_FAIL(has_event(spool.bodies, R"(type="file_drop")", R"(kind="commune")"),
                  "expected a file_drop kind=commune EVENT in {}'s spool; got {} bodies: {}",
                  psyche, spool.bodies.size(), shown_bodies(spool));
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
    const NoExitCodeNote exit_note(outcome, k_listener_time_limit);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("signoff teardown MUST exit 0 (D10 + D12 + SC5); got code={} stderr={}",
                       to_string(exit_code), shown(stderr_text, outcome.stderr_dropped));
    CHECK_KEPT_WHOLE(outcome, Output::standard_error);
    CHECK_OR_FAIL(contains(stderr_text, "signoff dropped"),
                  "expected 'signoff dropped' confirmation on stderr; got: {}", shown(stderr_text));

    const std::string psyche = psyche_agent(agent);
    const SpoolRead spool = pending_spool_bodies(home, psyche);
    CHECK_OR_FAIL(has_event(spool.bodies, R"(type="file_drop")", R"(kind="signoff")"),
                  "expected file_drop kind=signoff EVENT in {}'s spool; bodies={}", psyche,
                  shown_bodies(spool));
}

SUITE_CASE(psyche_download_appends_pending_commune) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("psdl");
    const fs::path work = home / "work";
    const fs::path drop = place_drop(work, agent, "commune", "delta content for SC6");

    const auto outcome = run_psyche_download(home, work, agent);
    const NoExitCodeNote exit_note(outcome, k_download_time_limit);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0)) << fmt::format(
        "psyche-download MUST exit 0 (Pending append makes payload Some); got code={} stdout={} "
        "stderr={}",
        to_string(exit_code), shown(stdout_text, outcome.stdout_dropped),
        shown(stderr_text, outcome.stderr_dropped));
    CHECK_KEPT_WHOLE(outcome, Output::standard_output);
    CHECK_OR_FAIL(contains(stdout_text, "## Pending Commune (written "),
                  "expected mtime-shaped Pending Commune header on stdout; got: {}",
                  shown(stdout_text));
    CHECK_OR_FAIL(contains(stdout_text, "delta content for SC6"),
                  "expected commune body on stdout; got: {}", shown(stdout_text));
    CHECK_OR_FAIL(path_exists(drop),
                  "D-E-01: drop file must persist post-run (psyche-download is read-only); "
                  "expected at {}",
                  drop.string());

    const fs::path data_dir = home / ".zor";
    const fs::path context = live_context_path(home, agent);
    CHECK_OR_FAIL(path_exists(context),
                  "on-disk context file must be created at {}; ZOR_HOME contents under {} = {}",
                  context.string(), data_dir.string(), shown_listing(list_dir(home, data_dir)));

    const std::string context_text = read_utf8_file(home, context);
    CHECK_OR_FAIL(contains(context_text, "## Pending Commune (written "),
                  "on-disk context missing header; got: {}", shown_quoted(context_text));
    CHECK_OR_FAIL(contains(context_text, "delta content for SC6"),
                  "on-disk context missing body; got: {}", shown_quoted(context_text));
}

SUITE_CASE(psyche_download_appends_both_pending_when_both_exist) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("psdl2");
    const fs::path work = home / "work";
    const fs::path commune = place_drop(work, agent, "commune", "commune body one");
    const fs::path signoff = place_drop(work, agent, "signoff", "signoff body two");

    const auto outcome = run_psyche_download(home, work, agent);
    const NoExitCodeNote exit_note(outcome, k_download_time_limit);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout = text_of(outcome.stdout_bytes);

    ASSERT_EQ(exit_code, ExitCode::some(0))
        << fmt::format("psyche-download exit 0; stdout={}", shown(stdout, outcome.stdout_dropped));

    CHECK_KEPT_WHOLE(outcome, Output::standard_output);
    const auto commune_at = stdout.find("## Pending Commune (written ");
    CHECK_OR_FAIL(commune_at != std::string::npos, "missing Pending Commune mtime header");
    const auto signoff_at = stdout.find("## Pending Signoff (written ");
    CHECK_OR_FAIL(signoff_at != std::string::npos, "missing Pending Signoff mtime header");
    CHECK_OR_FAIL(commune_at < signoff_at,
                  "commune must precede signoff in append order (D11); commune@{} signoff@{} "
                  "stdout={}",
                  commune_at, signoff_at, shown(stdout));
    CHECK_EXPR(contains(stdout, "commune body one"), R"(stdout.contains("commune body one"))");
    CHECK_EXPR(contains(stdout, "signoff body two"), R"(stdout.contains("signoff body two"))");
    CHECK_OR_FAIL(path_exists(commune), "D-E-01: commune drop must persist: {}", commune.string());
    CHECK_OR_FAIL(path_exists(signoff), "D-E-01: signoff drop must persist: {}", signoff.string());

    const fs::path context = live_context_path(home, agent);
    CHECK_OR_FAIL(path_exists(context), "on-disk context file must be created: {}",
                  context.string());
    const std::string ctx_body = read_utf8_file(home, context);
    const auto ctx_commune_at = ctx_body.find("## Pending Commune (written ");
    CHECK_OR_FAIL(ctx_commune_at != std::string::npos, "on-disk context missing commune header");
    const auto ctx_signoff_at = ctx_body.find("## Pending Signoff (written ");
    CHECK_OR_FAIL(ctx_signoff_at != std::string::npos, "on-disk context missing signoff header");
    CHECK_OR_FAIL(ctx_commune_at < ctx_signoff_at, "on-disk commune must precede signoff: {}",
                  shown_quoted(ctx_body));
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
    const NoExitCodeNote exit_note(outcome, k_listener_time_limit);
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    // Both checks are negative: a stream not kept whole could hide the text they must not find.
    CHECK_KEPT_WHOLE(outcome, Output::standard_error);
    CHECK_OR_FAIL(!contains(stderr_text, "signoff dropped"),
                  "listener exited via normal-flow signoff teardown — init-stale discriminator "
                  "did NOT suppress the soft-stop. stdout={} stderr={}",
                  shown(stdout_text, outcome.stdout_dropped), shown(stderr_text));
    CHECK_KEPT_WHOLE(outcome, Output::standard_output);
    CHECK_OR_FAIL(!contains(stdout_text, "<vesk_pending_signoff"),
                  "stdout still emits the deprecated `<vesk_pending_signoff>` marker. stdout={}",
                  shown(stdout_text));
}

SUITE_CASE(listener_emits_init_stale_signoff_status_for_stale_file) {
    const SandboxHome sandbox = make_sandbox_home();
    const fs::path& home = sandbox.path();
    const std::string agent = unique_agent_name("inistale");
    const fs::path work = home / "work";
    place_stale_signoff(work, agent, "stale body");

    const auto outcome = run_listener(home, work, agent, {"--setup", "--timeout", "800"});
    const NoExitCodeNote exit_note(outcome, k_listener_time_limit);
    const ExitCode exit_code{outcome.exit_code};
    const std::string stdout_text = text_of(outcome.stdout_bytes);
    const std::string stderr_text = text_of(outcome.stderr_bytes);

    const std::string status = fmt::format("INIT-STALE-SIGNOFF:{}", agent);
    CHECK_KEPT_WHOLE(outcome, Output::standard_error);
    CHECK_OR_FAIL(contains(stderr_text, status),
                  "stderr missing `{}` — listener init-stale discriminator did not fire. code={} "
                  "stdout={} stderr={}",
                  status, to_string(exit_code), shown(stdout_text, outcome.stdout_dropped),
                  shown(stderr_text));
    CHECK_OR_FAIL(!contains(stderr_text, "signoff dropped"),
                  "both INIT-STALE-SIGNOFF and `signoff dropped` present — discriminator "
                  "branches are not mutually exclusive. stderr={}",
                  shown(stderr_text));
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
/// The record of the case defined as SUITE_CASE(name): its name, line and body all come from the
/// one name, so they cannot drift apart. `ignore_reason` is nullptr for a working case.
#define CASE_RECORD(name, ignore_reason)             \
    CaseRecord {                                     \
#name, ignore_reason, name##_site.line, name \
    }

// Handed to the harness in this order (alphabetical by name).
constexpr CaseRecord k_cases[] = {
    CASE_RECORD(listener_emits_init_stale_signoff_status_for_stale_file, nullptr),
    CASE_RECORD(psyche_download_appends_both_pending_when_both_exist, nullptr),
    CASE_RECORD(psyche_download_appends_pending_commune, nullptr),
    CASE_RECORD(scan_emits_file_drop_event, nullptr),
    CASE_RECORD(signoff_listener_exits_zero, nullptr),
    CASE_RECORD(stale_signoff_md_does_not_kill_fresh_live_start, nullptr),
    CASE_RECORD(wrapper_consume_happy_path,
                "HARNESS GAP: requires WrapperState test-double + stub claude bin; tuple contract "
                "locked by Plan 02 file_drop_handler_tests (unit)"),
    CASE_RECORD(wrapper_kind_validation_rejects_rogue_kind,
                "kind whitelist canonically covered by Plan 02 file_drop_handler_tests::H"),
    CASE_RECORD(wrapper_path_validation_rejects_non_claude_dir,
                "path containment canonically covered by Plan 02 file_drop_handler_tests::G"),
    CASE_RECORD(wrapper_retains_on_exit_nonzero,
                "HARNESS GAP: requires WrapperState test-double + stub claude bin; retain decision "
                "locked by Plan 02 unit tests"),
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
    try {
        // First, before any other thread exists: TMPDIR is fixed up in the environment the
        // products inherit, and every later thread inherits the blocked signals, so that an
        // interrupted run still kills its products and removes its sandboxes.
        support::normalise_tmpdir();
        support::install_interrupt_cleanup();
        // Where products cannot run in PID namespaces of their own, a descendant that leaves
        // the product's group is re-parented to us, so that the runner can still kill and reap it.
        support::become_child_subreaper();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "file_drop_integration: cannot start: %s\n", error.what());
        return 101;
    }
    std::fprintf(stderr, "file_drop_integration: %s\n", support::containment_summary().c_str());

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
