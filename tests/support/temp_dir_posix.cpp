#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>

#include "live_resources.hpp"
#include "temp_dir.hpp"
#include "text.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_tmpdir = "TMPDIR";

/// Where the directory was meant to go, for error messages: TMPDIR and its value, or /tmp.
std::string describe_root() {
    const char* value = ::getenv(k_tmpdir);
    if (value == nullptr || *value == '\0') {
        return "/tmp (TMPDIR is not set)";
    }
    return std::string("TMPDIR '") + value + "'";
}

}  // namespace

fs::path temp_root() {
    const char* value = ::getenv(k_tmpdir);
    if (value == nullptr || *value == '\0') {
        return "/tmp";
    }
    return value;
}

void normalise_tmpdir() {
    const char* value = ::getenv(k_tmpdir);
    if (value == nullptr) {
        return;
    }
    if (*value == '\0') {
        ::unsetenv(k_tmpdir);
        return;
    }
    const fs::path given(value);
    if (given.is_relative()) {
        // A product runs in a working directory of its own, where a relative TMPDIR would name
        // another place; fs::absolute throws std::filesystem_error (a std::system_error).
        const std::string absolute = fs::absolute(given).lexically_normal().string();
        ::setenv(k_tmpdir, absolute.c_str(), 1);
    }
}

TempDir TempDir::create(std::string_view prefix, OwnFileSystem own) {
    std::string pattern = (temp_root() / (std::string(prefix) + "XXXXXX")).string();
    // Registered while still locked, so an interrupt never finds it made but unregistered.
    const live_resources::Lock held = live_resources::lock();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot create a temporary directory in " + describe_root());
    }
    fs::path dir(std::move(pattern));
    // mkdtemp applies the umask; a hostile one (0777, say) would leave a directory that we
    // cannot even fill. By path: nothing but us knows the new name yet.
    if (::chmod(dir.c_str(), S_IRWXU) != 0) {
        const int code = errno;
        ::rmdir(dir.c_str());  // just made and still empty; nothing else can be done about it
        throw std::system_error(
            code, std::generic_category(),
            "cannot set the mode of temporary directory '" + dir.string() + "'");
    }
    if (own == OwnFileSystem::yes) {
        try {
            mount_sandbox_fs(dir);
        } catch (...) {
            ::rmdir(dir.c_str());  // as above
            throw;
        }
    }
    // Pinned once mounted: the descriptor is then the root of its own file system, which the
    // checks of what the product left compare mounts against.
    PinnedDir where;
    try {
        where = pin_dir(dir);
    } catch (...) {
        // As above; an unmount that fails leaves the directory busy, and the rmdir fails too.
        if (own == OwnFileSystem::yes) {
            static_cast<void>(unmount_sandbox_fs(dir));
        }
        ::rmdir(dir.c_str());
        throw;
    }
    where.own_file_system = own == OwnFileSystem::yes;
    UniqueFd pinned(where.fd);
    live_resources::add_temp_dir(held, dir, where);
    return TempDir(std::move(dir), std::move(pinned), where);
}

std::optional<SandboxFsUse> TempDir::own_file_system_use() const noexcept {
    if (m_path.empty() || !m_where.own_file_system) {
        return std::nullopt;
    }
    return sandbox_fs_use(m_pinned.get());
}

TempDir::TempDir(TempDir&& other) noexcept
    : m_path(std::exchange(other.m_path, {})),
      m_pinned(std::move(other.m_pinned)),
      m_where(other.m_where) {}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        m_path = std::exchange(other.m_path, {});
        m_pinned = std::move(other.m_pinned);
        m_where = other.m_where;
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

RemovalReport TempDir::remove_within(RemovalBounds bounds) noexcept {
    if (m_path.empty()) {
        return {};
    }
    // Locked throughout, so that an interrupt's clean-up never removes the same tree at the
    // same time; it waits for this removal and then finds the directory unregistered.
    const live_resources::Lock held = live_resources::lock();
    RemovalReport report = remove_and_report(m_where, m_path, bounds);
    live_resources::remove_temp_dir(held, m_path);
    m_pinned.reset();
    m_path.clear();
    return report;
}

fs::path TempDir::keep() noexcept {
    if (m_path.empty()) {
        return {};
    }
    // Unregistered under the lock, so an interrupt's clean-up either removed the directory
    // before (and we are ending) or never sees it.
    const live_resources::Lock held = live_resources::lock();
    live_resources::remove_temp_dir(held, m_path);
    m_pinned.reset();
    return std::exchange(m_path, {});
}

std::unique_lock<std::mutex> hold_temp_dirs() {
    return live_resources::lock();
}

namespace {

/// Unmounts a tree's own file system, which takes everything in it at once, then removes the
/// empty directory it covered. How many entries went is what the file system held.
BoundedRemoval unmount_and_remove(const PinnedDir& pinned, const fs::path& dir) noexcept {
    BoundedRemoval removal;
    try {
        if (const auto use = sandbox_fs_use(pinned.fd)) {
            removal.removed = use->entries;
        }
        if (const int error = unmount_sandbox_fs(dir); error != 0) {
            removal.left.push_back(
                "left in place: " + quoted_single_line(dir.string()) +
                " and what is in it: its file system cannot be unmounted: " + error_text(error));
        } else if (::rmdir(dir.c_str()) != 0) {
            const int refused = errno;
            removal.left.push_back("left in place: " + quoted_single_line(dir.string()) +
                                   " cannot be removed: " + error_text(refused));
        }
    } catch (const std::exception&) {
        // Only the texts allocate; the unmount and the rmdir were made or not regardless.
    }
    return removal;
}

}  // namespace

RemovalReport remove_and_report(const PinnedDir& pinned, const fs::path& dir,
                                RemovalBounds bounds) noexcept {
    // A destructor must not throw; what cannot be removed is for the owner to judge (a case
    // fails on it), but it is never left silently.
    const auto started = std::chrono::steady_clock::now();
    BoundedRemoval removal = pinned.own_file_system
                                 ? unmount_and_remove(pinned, dir)
                                 : remove_pinned_tree_within(pinned, dir, bounds.budget);
    RemovalReport report;
    report.took = std::chrono::steady_clock::now() - started;
    report.removed = removal.removed;
    report.left = std::move(removal.left);
    for (const std::string& problem : report.left) {
        std::fprintf(stderr, "temporary directory clean-up: %s\n", problem.c_str());
    }
    if (removal.stopped || report.took >= bounds.slow) {
        try {
            const auto tenths =
                std::chrono::duration_cast<std::chrono::milliseconds>(report.took).count() / 100;
            report.slow_note = "removing " + quoted_single_line(dir.string()) + " took " +
                               std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) +
                               " s (" + std::to_string(report.removed) + " entries)";
            std::fprintf(stderr, "temporary directory clean-up: %s\n", report.slow_note.c_str());
        } catch (const std::exception&) {
            // Only allocation can fail here; the lines above named what was left.
        }
    }
    return report;
}

}  // namespace support
