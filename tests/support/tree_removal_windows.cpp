// Windows: removal of a sandbox tree through handles opened relative to their directory, never
// following a reparse point. A symbolic link or a junction is opened as itself (checked again by
// its attribute on the open handle) and deleted as a link: what it points to is never entered,
// whatever it is. Read-only attributes are cleared on the way. Files are deleted through their
// own handle (a delete disposition), so a name swapped by a product meanwhile is never deleted in
// place of what was looked at. Another volume (told by its serial number) is never entered.

#include <chrono>
#include <string>
#include <system_error>

#include "directory_stream.hpp"
#include "file_api_windows.hpp"
#include "file_status.hpp"
#include "text.hpp"
#include "tree_removal.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/// Directory levels removal descends at most, one handle each, as on Linux.
constexpr int k_max_depth = 400;

/// What an entry is opened with: enough to look at it, clear its attributes and delete it.
constexpr DWORD k_entry_access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
/// What a directory is opened with besides: listing it.
constexpr DWORD k_directory_access = k_entry_access | FILE_LIST_DIRECTORY;

/// The attributes SetFileInformationByHandle accepts, read-only taken away.
DWORD writable_attributes(DWORD attributes) {
    const DWORD kept = attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN |
                                     FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED |
                                     FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_TEMPORARY);
    return kept == 0 ? FILE_ATTRIBUTE_NORMAL : kept;
}

/// Clears the read-only attribute of `handle`, which keeps a file from being deleted.
bool clear_read_only(HANDLE handle, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_READONLY) == 0) {
        return true;
    }
    FILE_BASIC_INFO basic{};  // zero times: left as they are
    basic.FileAttributes = writable_attributes(attributes);
    return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic) != 0;
}

/// Deletes what `handle` is open on once every handle of it is closed.
bool mark_deleted(HANDLE handle) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

class TreeRemover {
  public:
    TreeRemover(const PinnedDir& root, std::vector<std::string>& problems,
                Clock::time_point deadline)
        : m_volume(root.device), m_problems(problems), m_deadline(deadline) {}

    std::uint64_t removed() const { return m_removed; }
    bool stopped() const { return m_stopped; }

    /// Removes everything the listing `dir` shows. Returns whether everything inside went.
    bool clear(DirectoryStream& dir, const fs::path& path, int depth) {
        bool all_gone = true;
        while (const DirectoryEntry* entry = dir.next()) {
            if (out_of_time()) {
                return false;  // the caller names what is left, once
            }
            const std::string& name = entry->name;
            if (name != "." && name != ".." &&
                !remove_entry(dir.fd(), *entry, path / windows::path_of(name), depth)) {
                all_gone = false;
            }
        }
        if (dir.error() != 0) {
            note(path, "cannot be read", static_cast<DWORD>(dir.error()));
            return false;
        }
        return all_gone;
    }

  private:
    bool remove_entry(HANDLE dir, const DirectoryEntry& entry, const fs::path& path, int depth) {
        const std::wstring name = windows::to_wide(entry.name);
        UniqueHandle child =
            windows::open_in(dir, name, k_directory_access, windows::k_backup_intent);
        if (!child && GetLastError() == ERROR_ACCESS_DENIED) {
            // A file may refuse listing access (it is no directory): open it for deleting only.
            child = windows::open_in(dir, name, k_entry_access, windows::k_backup_intent);
        }
        if (!child) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
                return true;
            }
            note(path, "cannot be opened", code);
            return false;
        }
        windows::HandleFacts facts;
        if (!windows::facts_of(child.get(), facts)) {
            note(path, "cannot be examined", GetLastError());
            return false;
        }
        // Whatever the handle is open on must be the entry itself: a link opened as its target
        // (Wine does so with a Unix symbolic link) is never entered nor deleted through it,
        // since either would reach outside the tree.
        if (!windows::is_opened_as_named(dir, name, child.get())) {
            m_problems.push_back("left in place: " + quoted_single_line(windows::utf8_of(path)) +
                                 " is a link that this system opens as its target (not removed; "
                                 "its target not touched)");
            return false;
        }
        // A reparse point, by the listing or by the handle, is a link: deleted as itself and
        // never entered.
        const bool link =
            entry.kind == DirectoryEntry::Kind::link || windows::is_reparse_point(facts.attributes);
        const bool directory = !link && (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (directory && facts.volume != m_volume) {
            m_problems.push_back("left in place: " + quoted_single_line(windows::utf8_of(path)) +
                                 " is another volume (not entered, not removed)");
            return false;
        }
        if (!clear_read_only(child.get(), facts.attributes)) {
            note(path, "cannot lose its read-only attribute", GetLastError());
            return false;
        }
        if (directory) {
            return remove_directory(std::move(child), path, depth);
        }
        return delete_through(child, path);
    }

    bool remove_directory(UniqueHandle child, const fs::path& path, int depth) {
        if (depth + 1 > k_max_depth) {
            m_problems.push_back("left in place: " + quoted_single_line(windows::utf8_of(path)) +
                                 " lies deeper than " + std::to_string(k_max_depth) +
                                 " directory levels");
            return false;
        }
        DirectoryStream listing(std::move(child));
        if (!listing.valid()) {
            note(path, "cannot be read", static_cast<DWORD>(listing.error()));
            return false;
        }
        if (!clear(listing, path, depth + 1)) {
            return false;  // what is left inside was reported already
        }
        if (!mark_deleted(listing.fd())) {
            note(path, "cannot be removed", GetLastError());
            return false;
        }
        ++m_removed;
        return true;
    }

    bool delete_through(const UniqueHandle& child, const fs::path& path) {
        if (!mark_deleted(child.get())) {
            note(path, "cannot be removed", GetLastError());
            return false;
        }
        ++m_removed;
        return true;
    }

    void note(const fs::path& path, const char* what, DWORD code) {
        m_problems.push_back("left in place: " + quoted_single_line(windows::utf8_of(path)) + " " +
                             what + ": " + windows::error_text(code));
    }

    bool out_of_time() {
        if (!m_stopped && Clock::now() >= m_deadline) {
            m_stopped = true;
        }
        return m_stopped;
    }

    const std::uint64_t m_volume;
    std::vector<std::string>& m_problems;
    const Clock::time_point m_deadline;
    std::uint64_t m_removed = 0;
    bool m_stopped = false;
};

/// A handle of its own on the pinned directory, for listing it.
UniqueHandle duplicate(HANDLE handle) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return UniqueHandle();
    }
    return UniqueHandle(copy);
}

/// Deletes the pinned directory itself when `dir` still names it; says what was left otherwise.
void remove_root(const PinnedDir& pinned, const fs::path& dir, bool emptied,
                 BoundedRemoval& result) {
    // Opened in its parent, so that a link put in its place is seen as one (see remove_entry).
    const UniqueHandle parent = windows::open_path(dir.parent_path(), FILE_LIST_DIRECTORY);
    const std::wstring name = dir.filename().native();
    const UniqueHandle now =
        parent ? windows::open_in(parent.get(), name, DELETE | FILE_READ_ATTRIBUTES,
                                  windows::k_backup_intent)
               : UniqueHandle();
    windows::HandleFacts facts;
    if (!now || !windows::facts_of(now.get(), facts) ||
        windows::is_reparse_point(facts.attributes) ||
        !windows::is_opened_as_named(parent.get(), name, now.get()) ||
        facts.volume != pinned.device || facts.file_id != pinned.inode) {
        result.left.push_back("left in place: " + quoted_single_line(windows::utf8_of(dir)) +
                              " no longer names the directory made for it (moved or replaced)");
        return;
    }
    if (mark_deleted(now.get())) {
        ++result.removed;
        return;
    }
    const DWORD code = GetLastError();
    if (emptied || code != ERROR_DIR_NOT_EMPTY) {
        result.left.push_back("left in place: " + quoted_single_line(windows::utf8_of(dir)) +
                              " cannot be removed: " + windows::error_text(code));
    }
}

}  // namespace

PinnedDir pin_dir(const fs::path& dir) {
    UniqueHandle opened = windows::open_path(dir, k_directory_access);
    windows::HandleFacts facts;
    if (!opened || !windows::facts_of(opened.get(), facts)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "cannot open directory '" + windows::utf8_of(dir) + "'");
    }
    if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        windows::is_reparse_point(facts.attributes)) {
        throw std::system_error(
            ERROR_DIRECTORY, std::system_category(),
            "cannot pin '" + windows::utf8_of(dir) + "': not a directory itself");
    }
    return PinnedDir{opened.release(), 0, facts.volume, facts.file_id};
}

BoundedRemoval remove_pinned_tree_within(const PinnedDir& pinned, const fs::path& dir,
                                         std::chrono::milliseconds budget) noexcept {
    BoundedRemoval result;
    std::vector<std::string>& problems = result.left;
    try {
        DirectoryStream listing(duplicate(pinned.fd));
        if (!listing.valid()) {
            problems.push_back(
                "left in place: " + quoted_single_line(windows::utf8_of(dir)) +
                " cannot be opened: " + windows::error_text(static_cast<DWORD>(listing.error())));
            return result;
        }
        TreeRemover remover(pinned, problems, deadline_after(budget));
        const bool emptied = remover.clear(listing, dir, 0);
        result.removed = remover.removed();
        result.stopped = remover.stopped();
        if (result.stopped) {
            problems.push_back("left in place: " + quoted_single_line(windows::utf8_of(dir)) +
                               " and what is still in it: its removal stopped at its " +
                               duration_text(budget) + " limit, after " +
                               std::to_string(result.removed) + " entries");
        }
        remove_root(pinned, dir, emptied, result);
    } catch (const std::exception&) {
        // Only allocation can throw here; what was not removed is simply left, and the list says
        // so if there is memory left to say it.
        try {
            problems.emplace_back("left in place: part of a temporary directory (out of memory)");
        } catch (const std::exception&) {
            // Nothing more can be done without memory; the caller sees the list as it was.
        }
    }
    return result;
}

}  // namespace support
