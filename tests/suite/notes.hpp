#pragma once

// The notes after a failure: what a case learns while it runs (how the product ran, what it
// wrote, why the suite did not read a spool or a directory) and shows after the message of the
// check that fails, as GoogleTest traces. They are gathered when the check fails, not when they
// are learnt, so that a note can be left out where the failing message already shows what it
// says, and so that the message itself stays exactly the case's.

#include <gtest/gtest.h>

#include <list>
#include <ostream>
#include <source_location>
#include <string>
#include <vector>

namespace suite {

/// Notes that stand beside every later failure of the case, after its message, for as long as
/// they live. A failure shows those of every live Notes of its thread, the latest first, and each
/// object's in its own order.
class Notes {
  public:
    /// One note, left out of a failure whose message sets `shown_in_message` (an output that
    /// the message quotes itself).
    struct Note {
        std::string text;
        const bool* shown_in_message = nullptr;
    };

    explicit Notes(const std::vector<std::string>& notes,
                   std::source_location where = std::source_location::current());
    Notes(std::vector<Note> notes, std::source_location where);
    ~Notes();
    Notes(const Notes&) = delete;
    Notes& operator=(const Notes&) = delete;

    const std::vector<Note>& notes() const { return m_notes; }
    const std::source_location& where() const { return m_where; }

  private:
    std::vector<Note> m_notes;
    std::source_location m_where;
};

/// A failure's message, with the notes of every live Notes shown after it for as long as this
/// lives. Made once the message is formatted (which is when it marks what it shows), and
/// streamed into the failure; as a temporary of the failing statement it lives until GoogleTest
/// has recorded the failure.
class NotedMessage {
  public:
    explicit NotedMessage(std::string message);
    NotedMessage(const NotedMessage&) = delete;
    NotedMessage& operator=(const NotedMessage&) = delete;

    const std::string& message() const { return m_message; }

  private:
    std::string m_message;
    std::list<testing::ScopedTrace> m_traces;
};

std::ostream& operator<<(std::ostream& out, const NotedMessage& noted);

}  // namespace suite
