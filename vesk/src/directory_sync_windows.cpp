// Creating and syncing directories on Windows. NTFS writes every change of a directory's entries
// to its log, and a flush of any file on the volume (the append's FlushFileBuffers) commits the log
// up to that point, so a directory itself needs no sync there; a flush of the directory's handle
// asks the same of file systems that keep no such log, where Windows supports it.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <vector>

#include "directory_sync.hpp"
#include "handle_windows.hpp"
#include "windows_text.hpp"

namespace vesk {
namespace {

/// Whether `path` names a directory, or a link to one (taken as it is).
bool names_directory(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(wide_path(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::filesystem::path parent_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
    // FILE_FLAG_BACKUP_SEMANTICS is what opens a directory at all; write access is what
    // FlushFileBuffers asks of a handle.
    Handle handle(CreateFileW(wide_path(dir).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle.valid()) {
        throw_last_error("open directory", dir);
    }
    if (FlushFileBuffers(handle.get()) == 0) {
        const DWORD code = GetLastError();
        // A file system that cannot flush a directory handle keeps its entries in its log (see
        // above): nothing is left unsynced by not flushing here.
        if (code != ERROR_INVALID_FUNCTION && code != ERROR_NOT_SUPPORTED &&
            code != ERROR_ACCESS_DENIED) {
            throw_last_error("sync directory", dir);
        }
    }
}

std::vector<std::filesystem::path> create_missing_directories(const std::filesystem::path& dir) {
    // The missing directories, deepest first.
    std::vector<std::filesystem::path> missing;
    std::filesystem::path deepest = dir;
    if (!deepest.has_filename() && deepest.has_relative_path()) {
        deepest = deepest.parent_path();  // "a\b\" names the directory "a\b"
    }
    for (std::filesystem::path at = deepest; !at.empty() && !names_directory(at);
         at = at.parent_path()) {
        if (at == at.parent_path()) {
            break;  // a root: it exists or nothing can be created
        }
        missing.push_back(at);
    }
    std::vector<std::filesystem::path> changed;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (CreateDirectoryW(wide_path(*it).c_str(), nullptr) == 0) {
            // Another process may have created it meanwhile; its entry is to be synced all the
            // same, since that process may not have got to it yet.
            if (GetLastError() != ERROR_ALREADY_EXISTS || !names_directory(*it)) {
                throw_last_error("create directory", *it);
            }
        }
        changed.push_back(parent_of(*it));
    }
    return changed;
}

}  // namespace vesk
