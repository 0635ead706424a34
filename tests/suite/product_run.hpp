#pragma once

// The product command, how a run of it is started and noted, and what a case needs to judge the
// outcome: why a run has no exit code, and whether a stream was kept whole. The run patterns of
// the cases are in case_runs.hpp.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "command.hpp"
#include "report.hpp"
#include "run_outcome.hpp"

namespace suite {

/// The largest file a product and what it starts may write: 1 GiB.
inline constexpr std::uint64_t k_product_file_size_limit = std::uint64_t{1} << 30;

/// A command for the product whose home and data lookups all land in the sandbox: HOME,
/// USERPROFILE, ZOR_HOME and ZOR_TRAMPOLINE_GUARD, and TMPDIR at <home>/tmp. Its writes are
/// confined to <home> where the kernel offers Landlock, and no file it writes grows past
/// k_product_file_size_limit.
support::Command product_command(const std::filesystem::path& home);

/// Runs the command to its end; a start or wait that fails ends the case with
/// "<failure_text>: <error>". A FILE_DROP_SUITE_WRITABLE_DIRS the suite cannot use ends it
/// before the start, with the error that names the variable.
support::RunOutcome run_product(const support::Command& command, std::string_view failure_text,
                                std::source_location where = std::source_location::current());

/// Why a run has no exit code: killed at its time limit `limit`, or ended by which signal, and
/// whether the kernel's out-of-memory killer sent it; none when it has one.
std::optional<std::string> why_no_exit_code(const support::RunOutcome& outcome,
                                            std::chrono::seconds limit);

/// What the notes after a failure say when the product's tree reached the bound of its pids
/// cgroup: the bound, and how many of its forks were refused there (with EAGAIN), which may be
/// why it failed; none when no fork was refused.
std::optional<std::string> process_bound_note(const support::RunOutcome& outcome);

/// What crash the exit code of the outcome reports, where the platform reports crashes as exit
/// codes (Windows: "vesk crashed: access violation (exit code 0xC0000005)"); none for any other
/// code, and always on Linux, where a crash is a signal and why_no_exit_code() names it.
std::optional<std::string> crash_of(const support::RunOutcome& outcome);

/// What the notes after a failure say of the product's writes, where the kernel confined them
/// (none where it did not): one short clause, and, when the product failed (`failed`: a
/// non-zero exit code or none), why that may matter: a product that fails on a permission error
/// may have tried to write outside its sandbox.
std::optional<std::string> confinement_note(bool failed);

/// How the product was run, as a note names it: "vesk ran as: <program> <arguments> in <working
/// directory>, with <NAME=value of each variable the suite set>", terminal-safe, each word quoted
/// where it holds a space or a character that would make it ambiguous.
std::string run_note(const support::Invocation& invocation);

/// One output of the product as a note shows it: "vesk's standard output:" then the text as
/// shown() gives it on the lines after, or "(empty)".
std::string output_note(std::string_view stream_name, std::string_view bytes,
                        std::uint64_t dropped);

/// An output stream of the product.
enum class Output { standard_output, standard_error };

/// One note of a run; `output` names the stream an output's note shows, which a failure leaves
/// out where its message shows that stream itself.
struct RunNote {
    std::string text;
    std::optional<Output> output;
};

/// What the notes after a failure say of a run, in their order: why it has no exit code (the
/// messages show a missing code as "None" and nothing more), whether it reached its process
/// bound, how the product was run, both its outputs, and its confinement.
std::vector<RunNote> run_notes_of(const support::RunOutcome& outcome, std::chrono::seconds limit);

/// Whether the runner kept all of the stream. A case must not judge one it did not keep whole:
/// the text it looks for, or must not find, may lie in the part that was not kept.
bool kept_whole(const support::RunOutcome& outcome, Output stream);

/// Why a case cannot judge a stream that was not kept whole.
std::string cannot_judge(const support::RunOutcome& outcome, Output stream);

/// Ends the case when `stream` of `outcome` was not kept whole; comes before a check that needs
/// all of the stream: a text that must be absent, or a comparison of the whole stream.
#define CHECK_KEPT_WHOLE(outcome, stream) \
    CHECK_OR_FAIL(kept_whole(outcome, stream), "{}", cannot_judge(outcome, stream))

/// Ends the case when a text that must be present in `stream` was not `found` in the part kept
/// and the stream was not kept whole: the text may lie in the part that was not. A text found in
/// the kept part is present whatever was dropped, so the check after this one passes. Comes just
/// before that check.
#define CHECK_KEPT_WHOLE_UNLESS_FOUND(found, outcome, stream) \
    CHECK_OR_FAIL((found) || kept_whole(outcome, stream), "{}", cannot_judge(outcome, stream))

}  // namespace suite
