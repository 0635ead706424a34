/*
 * Carries a command line from its raw words to a process exit code. The words are parsed into a
 * Command, the matching branch runs it with paths taken from the process context, and whatever
 * std::exception either step throws ends up as one line on the error stream plus a code.
 */
#include "app.hpp"

#include <fmt/format.h>

#include <exception>
#include <type_traits>

#include "cli.hpp"
#include "errors.hpp"
#include "listener.hpp"
#include "psyche_download.hpp"

namespace vesk {
namespace {

int exit_code(ExitCode code) {
    return static_cast<int>(code);
}

/// Reports a failure as one line, even when its text holds line ends.
void report(const Streams& streams, std::string_view reason, std::string_view hint = {}) {
    // The prefix and hint are joined first, so the loop cleans the whole line; "a\nb" comes out as
    // "a b".
    std::string line = fmt::format("vesk: {}{}", reason, hint);
    for (char& c : line) {
        if (c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    try {
        write_line(streams.err, line);
    } catch (const std::exception&) {
        // Nowhere left to report a broken stderr; the exit code still tells the caller.
    }
}

int run_command(const Command& command, const ProcessContext& context, const Streams& streams) {
    return std::visit(
        [&](const auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            // The choice is made at compile time for each alternative, since the branches use
            // members that the other command types lack.
            if constexpr (std::is_same_v<T, HelpCommand>) {
                write_bytes(streams.out, help_text());
                return exit_code(ExitCode::ok);
            } else if constexpr (std::is_same_v<T, ListenCommand>) {
                const ListenerConfig config{
                    c.agent,
                    context.work_dir,
                    resolve_data_dir(context.environment),
                    c.setup ? SetupMode::prepare : SetupMode::require_existing,
                    c.timeout,
                    c.pulse_interval,
                    {},  // no test seam
                };
                // Only a timeout has its own code; every other outcome counts as success.
                return run_listener(config, streams) == ListenOutcome::timed_out
                           ? exit_code(ExitCode::timed_out)
                           : exit_code(ExitCode::ok);
            } else {
                run_psyche_download(
                    {c.agent, context.work_dir, resolve_data_dir(context.environment)}, streams);
                return exit_code(ExitCode::ok);
            }
        },
        command);
}

}  // namespace

int run_vesk(std::span<const std::string_view> args, const ProcessContext& context,
             const Streams& streams) {
    try {
        const Command command = parse_command_line(args);
        // Running inside the same try means a UsageError thrown by a command is also reported with
        // the hint.
        return run_command(command, context, streams);
    } catch (const UsageError& e) {
        // This handler has to stay ahead of the general one, which would otherwise take the error
        // and drop both the hint and the usage code.
        report(streams, e.what(), " (see 'vesk --help')");
        return exit_code(ExitCode::usage);
    } catch (const std::exception& e) {
        report(streams, e.what());
        return exit_code(ExitCode::failure);
    }
}

}  // namespace vesk
