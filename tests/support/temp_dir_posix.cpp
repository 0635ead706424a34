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

/// Unmounts a tree's own file system, which takes everything in it at once, then removes the
/// empty directory it covered. How many entries went is what the file system held.
BoundedRemoval remove_own_file_system(const PinnedDir& pinned, const fs::path& dir) noexcept {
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

}  // namespace support
