/*
 * Wraps a finished run for judging: turns its notes into Notes that point at the object's two
 * shown flags, and decodes each output on first request. Showing an output sets its flag, so a
 * NotedMessage made afterwards skips that output's note.
 */
#include "judged_run.hpp"

#include <utility>
#include <vector>

namespace suite {

namespace {

std::vector<Notes::Note> notes_of(const support::RunOutcome& outcome, std::chrono::seconds limit,
                                  const bool& stdout_shown, const bool& stderr_shown) {
    std::vector<Notes::Note> notes;
    for (RunNote& note : run_notes_of(outcome, limit)) {
        // Stays null for a note tied to no output, which no message can then leave out.
        const bool* shown = nullptr;
        if (note.output) {
            shown = *note.output == Output::standard_output ? &stdout_shown : &stderr_shown;
        }
        notes.push_back(Notes::Note{std::move(note.text), shown});
    }
    return notes;
}

}  // namespace

// The later members are built from m_outcome, not from the moved-from parameter, so m_outcome must
// stay declared before them.
JudgedRun::JudgedRun(support::RunOutcome outcome, std::chrono::seconds limit,
                     std::source_location where)
    : m_outcome(std::move(outcome)),
      m_notes(notes_of(m_outcome, limit, m_stdout_shown, m_stderr_shown), where),
      m_exit_code{m_outcome.exit_code} {}

const std::string& JudgedRun::stdout_text() const {
    if (!m_stdout_text) {
        m_stdout_text = text_of(m_outcome.stdout_bytes);
    }
    return *m_stdout_text;
}

const std::string& JudgedRun::stderr_text() const {
    if (!m_stderr_text) {
        m_stderr_text = text_of(m_outcome.stderr_bytes);
    }
    return *m_stderr_text;
}

std::string JudgedRun::shown_stdout() const {
    m_stdout_shown = true;
    return shown(stdout_text(), m_outcome.stdout_dropped);
}

std::string JudgedRun::shown_stderr() const {
    m_stderr_shown = true;
    return shown(stderr_text(), m_outcome.stderr_dropped);
}

}  // namespace suite
