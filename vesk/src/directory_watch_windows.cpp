// Windows implementation of DirectoryWatch, on ReadDirectoryChangesW: one directory handle per
// watch, opened for overlapped reads, each with an event that its completed read sets; a wait is
// one WaitForMultipleObjects over those events.
//
// Windows reports no close of a file after writing, as inotify's IN_CLOSE_WRITE does: it reports
// a file's creation (before its writer has written a byte) and each change of its content. So a
// file reported written is looked at first: while a handle with write access to it is open (an
// open that shares no writing then fails with a sharing violation), its event is held back, and
// the wait looks again every k_recheck until the writer has closed it. That look holds the file
// for a moment; a writer that opens it in that very moment is refused once (and a writer that
// renames a finished file into place never meets it).

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fmt/format.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "directory_watch.hpp"
#include "errors.hpp"
#include "handle_windows.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

/// How often the wait looks again at files whose writers still hold them open.
constexpr std::chrono::milliseconds k_recheck = 10ms;

/// One watched directory and its read under way.
struct Watch {
    std::filesystem::path path;
    Handle directory;
    Handle completed;  ///< set when the read under way completes
    OVERLAPPED read{};
    DirectoryWatch::Interest interest = DirectoryWatch::Interest::files;
    bool gone = false;  ///< its directory went away: no read is under way
    /// What one read returns; DWORD-aligned, as FILE_NOTIFY_INFORMATION must be.
    std::unique_ptr<DWORD[]> buffer = std::make_unique<DWORD[]>(k_buffer_words);

    static constexpr std::size_t k_buffer_words = 16 * 1024;
};

DWORD filter_of(DirectoryWatch::Interest interest) {
    return interest == DirectoryWatch::Interest::files
               ? FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_LAST_WRITE |
                     FILE_NOTIFY_CHANGE_SIZE
               : FILE_NOTIFY_CHANGE_DIR_NAME;
}

/// Starts the next read of `watch`; false when its directory is gone.
bool start_read(Watch& watch) {
    ResetEvent(watch.completed.get());
    watch.read = OVERLAPPED{};
    watch.read.hEvent = watch.completed.get();
    return ReadDirectoryChangesW(watch.directory.get(), watch.buffer.get(),
                                 static_cast<DWORD>(Watch::k_buffer_words * sizeof(DWORD)), FALSE,
                                 filter_of(watch.interest), nullptr, &watch.read, nullptr) != 0;
}

/// The event that `action` stands for in a watch of `interest`, or nullopt.
std::optional<WatchEventKind> kind_of(DWORD action, DirectoryWatch::Interest interest) {
    const bool arrived = action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME;
    if (interest == DirectoryWatch::Interest::subdirectories) {
        return arrived ? std::optional(WatchEventKind::directory_created) : std::nullopt;
    }
    if (arrived || action == FILE_ACTION_MODIFIED) {
        return WatchEventKind::file_written;
    }
    return std::nullopt;
}

/// Appends to `events` the `size` bytes of notifications that a read of watch `id` returned.
void parse_events(const Watch& watch, int id, DWORD size, std::vector<WatchEvent>& events) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(watch.buffer.get());
    std::size_t offset = 0;
    while (offset + sizeof(FILE_NOTIFY_INFORMATION) <= size) {
        FILE_NOTIFY_INFORMATION header{};
        std::memcpy(&header, bytes + offset, sizeof header);
        if (const auto kind = kind_of(header.Action, watch.interest)) {
            std::wstring name(header.FileNameLength / sizeof(WCHAR), L'\0');
            std::memcpy(name.data(), bytes + offset + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                        name.size() * sizeof(WCHAR));
            events.push_back(WatchEvent{id, *kind, utf8_from_wide(name)});
        }
        if (header.NextEntryOffset == 0) {
            break;
        }
        offset += header.NextEntryOffset;
    }
}

/// Takes what the completed reads of watch `id` returned into `events`, starting the next read
/// after each: a read that completes at once held changes that Windows kept meanwhile, and they
/// belong to the same batch.
void take_completed(Watch& watch, int id, std::vector<WatchEvent>& events) {
    while (true) {
        DWORD size = 0;
        if (GetOverlappedResult(watch.directory.get(), &watch.read, &size, FALSE) == 0) {
            const DWORD code = GetLastError();
            if (code == ERROR_IO_INCOMPLETE) {
                return;
            }
            if (code != ERROR_NOTIFY_ENUM_DIR) {
                // The directory was deleted or moved away (or its volume went): the read ends.
                watch.gone = true;
                events.push_back(WatchEvent{id, WatchEventKind::watch_gone, {}});
                return;
            }
            events.push_back(WatchEvent{id, WatchEventKind::overflow, {}});
        } else if (size == 0) {
            // More happened than the buffer held: Windows dropped it all.
            events.push_back(WatchEvent{id, WatchEventKind::overflow, {}});
        } else {
            parse_events(watch, id, size, events);
        }
        if (!start_read(watch)) {
            watch.gone = true;
            events.push_back(WatchEvent{id, WatchEventKind::watch_gone, {}});
            return;
        }
    }
}

/// Whether some handle with write access to `file` is open: an open that shares reading alone
/// is then refused. Anything else (the file gone, a directory) lets the event through, and the
/// listener's own read judges it.
bool being_written(const std::filesystem::path& file) {
    Handle probe(CreateFileW(wide_path(file).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return !probe.valid() && GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

struct DirectoryWatch::State {
    std::vector<std::unique_ptr<Watch>> watches;  ///< indexed by watch id
    /// Files reported written whose writers still hold them open: (watch id, name).
    std::set<std::pair<int, std::string>> held_back;

    /// Moves the file_written events of `events` whose files are still being written to
    /// held_back, and the held-back files that are no longer being written into `events`.
    void settle(std::vector<WatchEvent>& events);
};

void DirectoryWatch::State::settle(std::vector<WatchEvent>& events) {
    std::vector<WatchEvent> ready;
    // Windows reports one write as several changes (the creation, then the content, the size):
    // a file is reported written once per batch, since whoever reads it reads all of it.
    std::set<std::pair<int, std::string>> reported;
    const auto report = [&](WatchEvent event) {
        if (event.kind != WatchEventKind::file_written ||
            reported.insert({event.watch, event.name}).second) {
            ready.push_back(std::move(event));
        }
    };
    for (auto it = held_back.begin(); it != held_back.end();) {
        if (being_written(watches[static_cast<std::size_t>(it->first)]->path / it->second)) {
            ++it;
        } else {
            report(WatchEvent{it->first, WatchEventKind::file_written, it->second});
            it = held_back.erase(it);
        }
    }
    for (WatchEvent& event : events) {
        const Watch& watch = *watches[static_cast<std::size_t>(event.watch)];
        const std::pair<int, std::string> key{event.watch, event.name};
        if (event.kind == WatchEventKind::file_written &&
            (held_back.contains(key) || being_written(watch.path / event.name))) {
            held_back.insert(key);
        } else {
            report(std::move(event));
        }
    }
    events = std::move(ready);
}

DirectoryWatch::DirectoryWatch() : m_state(std::make_unique<State>()) {}

DirectoryWatch::~DirectoryWatch() {
    for (const auto& watch : m_state->watches) {
        if (!watch->gone) {
            // The read must be over before its buffer and OVERLAPPED are freed.
            CancelIoEx(watch->directory.get(), &watch->read);
            DWORD ignored = 0;
            GetOverlappedResult(watch->directory.get(), &watch->read, &ignored, TRUE);
        }
    }
}

std::optional<int> DirectoryWatch::add(const std::filesystem::path& dir, Interest interest) {
    auto watch = std::make_unique<Watch>();
    watch->path = dir;
    watch->interest = interest;
    watch->directory = Handle(
        CreateFileW(wide_path(dir).c_str(), FILE_LIST_DIRECTORY,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr));
    if (!watch->directory.valid()) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ||
            code == ERROR_DIRECTORY) {
            return std::nullopt;
        }
        throw_last_error("watch", dir);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileInformationByHandle(watch->directory.get(), &info) == 0) {
        throw_last_error("watch", dir);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return std::nullopt;
    }
    watch->completed = Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!watch->completed.valid()) {
        throw_last_error("watch", dir);
    }
    if (!start_read(*watch)) {
        throw_last_error("watch", dir);
    }
    m_state->watches.push_back(std::move(watch));
    return static_cast<int>(m_state->watches.size() - 1);
}

std::vector<WatchEvent> DirectoryWatch::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + std::max(timeout, 0ms);
    std::vector<HANDLE> waiting;
    for (const auto& watch : m_state->watches) {
        if (!watch->gone) {
            waiting.push_back(watch->completed.get());
        }
    }
    while (true) {
        std::vector<WatchEvent> events;
        for (std::size_t id = 0; id < m_state->watches.size(); ++id) {
            Watch& watch = *m_state->watches[id];
            if (!watch.gone) {
                take_completed(watch, static_cast<int>(id), events);
            }
        }
        m_state->settle(events);
        const auto now = std::chrono::steady_clock::now();
        if (!events.empty() || now >= deadline) {
            return events;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (!m_state->held_back.empty()) {
            left = std::min(left, k_recheck);
        }
        const auto wait_ms = static_cast<DWORD>(
            std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
        if (waiting.empty()) {
            Sleep(
                wait_ms);  // nothing left to watch: only the timeout (or a held-back file) ends it
            continue;
        }
        if (WaitForMultipleObjects(static_cast<DWORD>(waiting.size()), waiting.data(), FALSE,
                                   wait_ms) == WAIT_FAILED) {
            throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                    "wait for directory changes");
        }
    }
}

FileTime file_clock_now(const std::filesystem::path& dir) {
    // Deleted when closed, and marked temporary so that it never reaches the disk; its
    // creation is the write whose time is read back. A watch on `dir` sees its name, which holds
    // '#' as no drop name does.
    const auto probe_path = dir / fmt::format("#vesk-clock-{}", GetCurrentProcessId());
    Handle probe(CreateFileW(wide_path(probe_path).c_str(), GENERIC_WRITE | GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE,
                             nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    if (probe.valid() && GetFileInformationByHandle(probe.get(), &info) != 0) {
        return from_windows_file_time(
            (static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
            info.ftLastWriteTime.dwLowDateTime);
    }
    // No such file possible here (missing directory, no permission): the coarse clock is what
    // file times are stamped with.
    return coarse_realtime_now();
}

}  // namespace vesk
