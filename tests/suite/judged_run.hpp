#pragma once

// One run of the product as a case judges it: what the runner saw, the exit code as the messages
// show it, both outputs as text, and the notes that stand beside every later failure.

#include <chrono>
#include <optional>
#include <source_location>
#include <string>

#include "notes.hpp"
#include "product_run.hpp"
#include "report.hpp"
#include "run_outcome.hpp"

namespace suite {

/// A finished run and what a case needs to judge it. While it lives, the notes of the run
/// (run_notes_of()) stand beside every failure of the case; the note of an output is left out of
/// a failure whose message shows that output (shown_stdout(), shown_stderr()).
class JudgedRun {
  public:
    /// `limit` is the time limit the run had, which the note of a killed run names.
    JudgedRun(support::RunOutcome outcome, std::chrono::seconds limit, std::source_location where);
    JudgedRun(const JudgedRun&) = delete;
    JudgedRun& operator=(const JudgedRun&) = delete;

    const support::RunOutcome& outcome() const { return m_outcome; }
    const ExitCode& exit_code() const { return m_exit_code; }

    /// Each output as the case judges it (text_of()). Decoded when first asked for, so that a
    /// case that judges one output holds no text of a flood on the other.
    const std::string& stdout_text() const;
    const std::string& stderr_text() const;

    /// Each output as a failure message shows it: shown(), counting the bytes the runner did not
    /// keep. Called only to format a failing message: the notes after it then leave the output
    /// out, so that it is shown once.
    std::string shown_stdout() const;
    std::string shown_stderr() const;

  private:
    support::RunOutcome m_outcome;
    // Before m_notes, whose notes of the outputs point at them.
    mutable bool m_stdout_shown = false;
    mutable bool m_stderr_shown = false;
    Notes m_notes;
    ExitCode m_exit_code;
    mutable std::optional<std::string> m_stdout_text;
    mutable std::optional<std::string> m_stderr_text;
};

/// Whether the runner kept all of `stream` of the run (kept_whole() of its outcome).
inline bool kept_whole(const JudgedRun& run, Output stream) {
    return kept_whole(run.outcome(), stream);
}

/// Why the case cannot judge `stream` of the run (cannot_judge() of its outcome).
inline std::string cannot_judge(const JudgedRun& run, Output stream) {
    return cannot_judge(run.outcome(), stream);
}

/// Ends the case unless `run` exited with code 0. GoogleTest's report of the two values names
/// them "exit_code" and "ExitCode::some(0)", then shows what the code was ("Some(1)", "None");
/// the case's own message follows, formatted from the arguments after `run`, then the case's
/// notes (NotedMessage). `exit_code` is a name of this statement's alone; the suite's names
/// (ExitCode) must be in scope where it stands.
#define ASSERT_EXITED_ZERO(run, ...)                                   \
    switch (const ::suite::ExitCode& exit_code = (run).exit_code(); 0) \
    case 0:                                                            \
    default:                                                           \
        ASSERT_EQ(exit_code, ExitCode::some(0)) << ::suite::NotedMessage(fmt::format(__VA_ARGS__))

}  // namespace suite
