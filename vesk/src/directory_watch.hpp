#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "file_time.hpp"

namespace vesk {

/// What happened in a watched directory.
enum class WatchEventKind {
    file_written,       ///< a file was closed after writing, or moved into the directory
    directory_created,  ///< a subdirectory was created or moved in
    watch_gone,         ///< the directory was deleted or moved away; its watch has ended
    overflow,           ///< the kernel dropped events; the caller must look again
};

/// One event; `name` is the entry's name inside the watched directory (empty for watch_gone and
/// overflow).
struct WatchEvent {
    int watch = -1;
    WatchEventKind kind = WatchEventKind::overflow;
    std::string name;
};

/// Kernel-notified watch over directories (inotify on Linux, ReadDirectoryChangesW on Windows):
/// waiting costs nothing until something happens, unlike a sleep-and-look loop.
class DirectoryWatch {
  public:
    /// Which events a watch reports.
    enum class Interest {
        files,           ///< file_written (and watch_gone)
        subdirectories,  ///< directory_created (and watch_gone)
    };

    DirectoryWatch();
    DirectoryWatch(const DirectoryWatch&) = delete;
    DirectoryWatch& operator=(const DirectoryWatch&) = delete;
    ~DirectoryWatch();

    /// Starts watching `dir`. Returns the watch id, or nullopt when `dir` does not exist or is
    /// not a directory. Throws std::system_error on other failures.
    std::optional<int> add(const std::filesystem::path& dir, Interest interest);

    /// Waits up to `timeout` (zero: do not wait) and returns the events that are ready, in the
    /// order they happened; empty on timeout. Retries on EINTR.
    std::vector<WatchEvent> wait(std::chrono::milliseconds timeout);

  private:
    struct State;  ///< the platform's: an inotify descriptor, or one handle per watch
    std::unique_ptr<State> m_state;
};

/// The time a file written now in `dir` would carry: the modification time of a temporary file
/// created there and gone at once. On Linux it is nameless (it never appears in the directory,
/// but a watch on `dir` reports its close as file_written with the name "#<inode>"); on Windows
/// it is named "#vesk-clock-<process id>" for its short life. No drop name holds '#'.
/// File times can be finer than the coarse clock and still be ordered (a kernel with multigrain
/// timestamps stamps a file whose time was looked at with the fine clock), so only a file's own
/// time is a start time that no earlier drop can be later than. Falls back to the coarse clock
/// where the file system cannot make such a file.
FileTime file_clock_now(const std::filesystem::path& dir);

}  // namespace vesk
