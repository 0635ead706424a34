// Windows: the walk from a sandbox home opens each directory relative to the one before, never
// following a reparse point. Unlike on Linux, no link is followed at all, not even one that stays
// inside the home: Windows links come in several kinds (symbolic links, junctions, others) whose
// targets are not all paths the suite could check, so every reparse point on the way ends the
// walk with a refusal that names it; a reparse point as the last component is reached, and its
// status says it is a link, which every reader refuses.

#include <algorithm>
#include <string>
#include <vector>

#include "file_api_windows.hpp"
#include "sandbox_walk.hpp"
#include "text.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

constexpr DWORD k_walk_access = FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;

constexpr const char* k_other_volume =
    " is on another volume than the sandbox home; the suite reads nothing across volumes";

/// Whether `status` is an ordinary directory (no reparse point) on `home`'s volume; the refusal
/// otherwise.
std::string check_directory(const fs::path& at, const FileStatus& status, const FileStatus& home) {
    if ((status.mode & file_type::mask) == file_type::symbolic_link) {
        return windows::utf8_of(at) +
               " is a link (a reparse point); the suite follows no link on Windows";
    }
    if (!is_directory(status.mode)) {
        return windows::utf8_of(at) + " is not a directory (" +
               std::string(file_kind(status.mode)) + ")";
    }
    if (!same_mount(status, home)) {
        return windows::utf8_of(at) + k_other_volume;
    }
    return {};
}

}  // namespace

SandboxEntry walk_from_home(const fs::path& home, const fs::path& target) {
    SandboxEntry entry;
    const fs::path relative = target.lexically_relative(home);
    std::vector<std::wstring> components;
    for (const fs::path& component : relative) {
        components.push_back(component.native());
    }
    const bool inside =
        !components.empty() &&
        std::none_of(components.begin(), components.end(),
                     [](const std::wstring& c) { return c.empty() || c == L"." || c == L".."; });
    if (!target.is_absolute() || !inside) {
        entry.refusal = terminal_safe("not inside the sandbox home " + windows::utf8_of(home));
        return entry;
    }
    UniqueHandle dir = windows::open_path(home, k_walk_access);
    const auto home_status = dir ? status_of(dir.get()) : std::nullopt;
    if (!home_status) {
        entry.refusal =
            terminal_safe(windows::utf8_of(home) + ": " + windows::error_text(GetLastError()));
        return entry;
    }
    if (std::string refusal = check_directory(home, *home_status, *home_status); !refusal.empty()) {
        entry.refusal = terminal_safe(refusal);
        return entry;
    }
    fs::path here = home;
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        here /= components[i];
        UniqueHandle next =
            windows::open_in(dir.get(), components[i], k_walk_access, windows::k_backup_intent);
        auto status = next ? status_of(next.get()) : std::nullopt;
        if (status && !windows::is_opened_as_named(dir.get(), components[i], next.get())) {
            status->mode = file_type::symbolic_link;  // a link opened as its target
        }
        if (!status) {
            const DWORD code = GetLastError();
            entry.missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
            entry.refusal =
                terminal_safe(windows::utf8_of(here) + ": " + windows::error_text(code));
            return entry;
        }
        if (std::string refusal = check_directory(here, *status, *home_status); !refusal.empty()) {
            entry.refusal = terminal_safe(refusal);
            return entry;
        }
        dir = std::move(next);
    }
    entry.name = windows::to_utf8(components.back());
    entry.path = here / components.back();
    const auto status = status_at(dir.get(), entry.name.c_str());
    if (status && !same_mount(*status, *home_status)) {
        entry.refusal = terminal_safe(windows::utf8_of(entry.path) + k_other_volume);
        return entry;
    }
    entry.status = status;
    entry.parent = std::move(dir);
    return entry;
}

OpenedFile open_reached(NativeFile parent, const std::string& name) noexcept {
    OpenedFile opened;
    std::wstring wide;
    try {
        wide = windows::to_wide(name);
    } catch (const std::exception&) {
        opened.error = ERROR_NOT_ENOUGH_MEMORY;  // only the name's conversion allocates
        return opened;
    }
    opened.fd = windows::open_in(parent, wide, GENERIC_READ, windows::k_non_directory_only);
    if (!opened.fd) {
        opened.error = static_cast<int>(GetLastError());
        return opened;
    }
    opened.status = status_of(opened.fd.get());
    if (!opened.status) {
        opened.error = static_cast<int>(GetLastError());
    } else {
        bool as_named = false;
        try {
            as_named = windows::is_opened_as_named(parent, wide, opened.fd.get());
        } catch (const std::exception&) {
            // Only allocation can fail: unknown is taken as a link, which no reader reads.
        }
        if (!as_named) {
            opened.status->mode = file_type::symbolic_link;  // a link opened as its target
        }
    }
    return opened;
}

}  // namespace support
