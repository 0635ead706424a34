/*
 * Turns the words after the program name into one of the Command alternatives, or throws a
 * UsageError that says what is wrong. parse_command_line picks the command from the leading words
 * and checks the word count before it indexes; the options of a listen command go to parse_listen,
 * which reads them left to right and fills in a command that starts out with the defaults. Nothing
 * is executed here, so a bad word late in the line is refused before any command has begun.
 */
#include "cli.hpp"

#include <fmt/format.h>

#include <charconv>

#include "errors.hpp"

namespace vesk {
namespace {

// The limits, defaults and exit codes in this text are typed by hand, so a change to the constants
// or to the parser has to be repeated here.
constexpr std::string_view k_help = R"help(vesk - hand file drops to agents

Usage:
  vesk poll <agent> listen [--setup] [--timeout <ms>] [--pulse-interval <s>]
  vesk live psyche-download <agent>
  vesk --help

Drops are the files <agent>-commune.md and <agent>-signoff.md in the .claude
directory of the current directory. Data lives in $ZOR_HOME (default
$HOME/.zor, else $USERPROFILE/.zor): spools in veskery/<agent>/spool.db, live
context in psyches/tracked/agents/<agent>/live_context.md.

poll <agent> listen
  Records drops as file_drop events in the spool of <agent>-psyche.
  A commune drop (present at start or arriving later) is recorded once and
  ends the run with PULSE_TRIGGER. A signoff drop modified after the start,
  or arriving while listening, is recorded and tears the listener down. A
  signoff drop already there and not modified after the start is stale: it
  is reported as INIT-STALE-SIGNOFF:<agent> on stderr and ignored.

  --setup               create the data directories and the spools of <agent>
                        and <agent>-psyche if missing (default: off; without
                        it a missing spool is an error)
  --timeout <ms>        stop listening after <ms> milliseconds, 0 = look once
                        (default: no timeout, listen until a drop ends the run)
  --pulse-interval <s>  print a PULSE heartbeat line every <s> seconds while
                        listening, 0 = none (default: 0)

  Status lines on stdout, one per line:
    LISTENING agent=<a> dir=<d> timeout_ms=<n|none>   looked once, now waiting
    PULSE agent=<a> elapsed_ms=<n>                    heartbeat
    PULSE_TRIGGER agent=<a> psyche=<p> event=<id>     commune recorded, exit 0
    SIGNOFF agent=<a> psyche=<p> event=<id>           signoff recorded, exit 0
    TIMEOUT agent=<a> after_ms=<n>                    timeout reached, exit 3
  On stderr: "INIT-STALE-SIGNOFF:<agent> ..." for a stale signoff and
  "vesk: <agent>: signoff dropped ..." on teardown.

live psyche-download <agent>
  Prints a "## Pending Commune (written <time>)" and then a
  "## Pending Signoff (written <time>)" section for each pending drop (time:
  the drop's modification time, RFC 3339 UTC) and appends the same text to
  the live context file. Drop files are only read. Nothing pending: no output.

Exit codes:
  0  done (listener triggered or torn down, download finished, --help)
  1  bad data or system error (e.g. a drop that is a symlink, not a regular
     file or larger than 1 MiB; a missing spool; no data directory)
  2  usage error (unknown command or option, bad value, bad agent name)
  3  listener timeout

Agent names: 1 to 128 bytes of [A-Za-z0-9._-], not "." or "..", not starting
with "-".
ZOR_TRAMPOLINE_GUARD is accepted and has no effect: vesk never re-executes.
)help";

// Being noreturn lets callers use it as the last statement of a function that returns a value, and
// lets the code after a check rely on that check having passed.
[[noreturn]] void usage(const std::string& reason) {
    throw UsageError(reason);
}

// Reads a count from 0 to `max`, both included: with k_max_timeout_ms, 2147483647 is accepted and
// 2147483648 is refused. Malformed text and numbers that are too large get different messages.
std::int64_t parse_count(std::string_view option, std::string_view value, std::int64_t max) {
    std::int64_t result = 0;
    const char* end = value.data() + value.size();
    const auto [stop, ec] = std::from_chars(value.data(), end, result);
    // from_chars would accept a leading '-'; a count is digits only.
    if (value.empty() || value.front() == '-' || ec == std::errc::invalid_argument || stop != end) {
        usage(fmt::format("{} needs a whole number, got '{}'", option, printable(value)));
    }
    // On overflow from_chars leaves `result` at 0, so the comparison with `max` alone would miss
    // it. It still moves `stop` past all the digits, which is why twenty nines pass the check
    // above and are reported here as out of range.
    if (ec == std::errc::result_out_of_range || result > max) {
        usage(fmt::format("{} {} is out of range (at most {})", option, printable(value), max));
    }
    return result;
}

/// The word in the agent's place on the command line. One that starts with '-' is refused
/// before the name rule is asked: in that place it is an option given too early (`vesk poll
/// --setup listen`), and taking it for a name would set up spools for an agent "--setup".
AgentName agent_argument(std::string_view word) {
    if (word.starts_with('-')) {
        usage(
            fmt::format("agent name '{}' starts with '-', which only options do", printable(word)));
    }
    return AgentName::parse(word);
}

ListenCommand parse_listen(std::string_view agent, std::span<const std::string_view> options) {
    // The agent word is checked before any option, so a bad name is reported first when both are
    // wrong.
    ListenCommand command{agent_argument(agent), false, std::nullopt, std::chrono::seconds(0)};
    // Separate flags are needed because the stored values cannot show a repeat: an explicit
    // `--pulse-interval 0` looks the same as the default.
    bool seen_timeout = false;
    bool seen_pulse = false;
    for (std::size_t i = 0; i < options.size(); ++i) {
        const std::string_view option = options[i];
        // Takes the next word and moves `i` onto it, so the loop's own increment then steps past
        // it. The word is taken whatever it looks like: in `--timeout --setup`, "--setup" becomes
        // the value and parse_count refuses it as not a number.
        const auto value = [&]() {
            if (i + 1 >= options.size()) {
                usage(fmt::format("{} needs a value", option));
            }
            return options[++i];
        };
        const auto once = [&](bool& seen) {
            if (seen) {
                usage(fmt::format("{} given twice", option));
            }
            seen = true;
        };
        if (option == "--setup") {
            if (command.setup) {
                usage("--setup given twice");
            }
            command.setup = true;
        } else if (option == "--timeout") {
            // The repeat check comes before the value is read, so `--timeout 5 --timeout` is
            // reported as given twice and not as lacking a value.
            once(seen_timeout);
            // An explicit 0 is stored as a set value of zero, which stays distinct from the empty
            // optional of a line without this option.
            command.timeout =
                std::chrono::milliseconds(parse_count(option, value(), k_max_timeout_ms));
        } else if (option == "--pulse-interval") {
            once(seen_pulse);
            command.pulse_interval =
                std::chrono::seconds(parse_count(option, value(), k_max_pulse_interval_s));
        } else {
            usage(fmt::format("unknown option '{}' for poll listen", printable(option)));
        }
    }
    return command;
}

}  // namespace

Command parse_command_line(std::span<const std::string_view> args) {
    if (args.empty()) {
        usage("no command given");
    }
    // Help is recognised only as the first word; `poll a --help` fails below as an unknown poll
    // subcommand.
    if (args[0] == "--help" || args[0] == "-h") {
        if (args.size() > 1) {
            usage(fmt::format("unexpected argument '{}' after --help", printable(args[1])));
        }
        return HelpCommand{};
    }
    if (args[0] == "poll") {
        // This guards the reads of args[1] and args[2] below, and makes subspan(3) valid, though
        // possibly empty, in which case the defaults stand.
        if (args.size() < 3) {
            usage("poll needs an agent name and a subcommand: poll <agent> listen");
        }
        if (args[2] != "listen") {
            usage(fmt::format("unknown poll subcommand '{}'", printable(args[2])));
        }
        return parse_listen(args[1], args.subspan(3));
    }
    if (args[0] == "live") {
        // The size test must come first, as it keeps args[1] from being read when "live" stands
        // alone; the same test is then repeated to choose the message.
        if (args.size() < 2 || args[1] != "psyche-download") {
            usage(args.size() < 2
                      ? std::string("live needs a subcommand: live psyche-download <agent>")
                      : fmt::format("unknown live subcommand '{}'", printable(args[1])));
        }
        if (args.size() < 3) {
            usage("live psyche-download needs an agent name");
        }
        if (args.size() > 3) {
            usage(fmt::format("unexpected argument '{}' after the agent name", printable(args[3])));
        }
        return PsycheDownloadCommand{agent_argument(args[2])};
    }
    // An empty first word also ends here, since it matches no command.
    usage(fmt::format("unknown command '{}'", printable(args[0])));
}

std::string_view help_text() {
    return k_help;
}

}  // namespace vesk
