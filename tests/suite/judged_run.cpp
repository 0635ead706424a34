/*
 * Owns a finished run's outcome and decodes each output once, when first asked for; the shown
 * forms reuse that text.
 */
#include "judged_run.hpp"

#include <utility>

namespace suite {

// The notes and exit code read m_outcome, since `outcome` is already moved from; m_outcome must
// therefore stay declared first.
JudgedRun::JudgedRun(support::RunOutcome outcome, std::chrono::seconds limit,
                     OutputsInMessages outputs, std::source_location where)
    : m_outcome(std::move(outcome)),
      m_notes(m_outcome, limit, outputs, where),
      m_exit_code{m_outcome.exit_code} {}

const std::string& JudgedRun::stdout_text() const {
    if (!m_stdout_text) {
        m_stdout_text = text_of(m_outcome.stdout_bytes);
    }
    return *m_stdout_text;
}

// Cached apart from standard output, so asking for one never decodes the other.
const std::string& JudgedRun::stderr_text() const {
    if (!m_stderr_text) {
        m_stderr_text = text_of(m_outcome.stderr_bytes);
    }
    return *m_stderr_text;
}

std::string JudgedRun::shown_stdout() const {
    return shown(stdout_text(), m_outcome.stdout_dropped);
}

std::string JudgedRun::shown_stderr() const {
    return shown(stderr_text(), m_outcome.stderr_dropped);
}

}  // namespace suite
