#include "notes.hpp"

#include <algorithm>
#include <utility>

namespace suite {

namespace {

/// The live Notes of this thread, oldest first. Each case runs on one thread, and GoogleTest's
/// traces are per thread too.
thread_local std::vector<const Notes*> t_live_notes;

}  // namespace

Notes::Notes(const std::vector<std::string>& notes, std::source_location where) : m_where(where) {
    for (const std::string& note : notes) {
        m_notes.push_back(Note{note});
    }
    t_live_notes.push_back(this);
}

Notes::Notes(std::vector<Note> notes, std::source_location where)
    : m_notes(std::move(notes)), m_where(where) {
    t_live_notes.push_back(this);
}

Notes::~Notes() {
    const auto found = std::find(t_live_notes.begin(), t_live_notes.end(), this);
    if (found != t_live_notes.end()) {
        t_live_notes.erase(found);
    }
}

NotedMessage::NotedMessage(std::string message) : m_message(std::move(message)) {
    // GoogleTest shows the trace pushed last first: pushed from the oldest Notes, each from its
    // last note, the latest Notes read first and each in its own order.
    for (const Notes* live : t_live_notes) {
        const auto& notes = live->notes();
        for (auto note = notes.rbegin(); note != notes.rend(); ++note) {
            if (note->shown_in_message != nullptr && *note->shown_in_message) {
                continue;
            }
            m_traces.emplace_back(live->where().file_name(), static_cast<int>(live->where().line()),
                                  note->text);
        }
    }
}

std::ostream& operator<<(std::ostream& out, const NotedMessage& noted) {
    return out << noted.message();
}

}  // namespace suite
