#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "directory_sync.hpp"
#include "errors.hpp"
#include "fd.hpp"

namespace vesk {
namespace {

bool names_directory(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/// The directory that holds `path`'s last entry ("." for a bare name).
std::filesystem::path parent_of(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

void sync_directory(const std::filesystem::path& dir) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        throw_errno("open directory", dir);
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) {
            throw_errno("sync directory", dir);
        }
    }
}

std::vector<std::filesystem::path> create_missing_directories(const std::filesystem::path& dir) {
    // The missing directories, deepest first.
    std::vector<std::filesystem::path> missing;
    // Not normalised: "link/.." means the link target's parent, as it does to mkdir.
    std::filesystem::path deepest = dir;
    if (!deepest.has_filename() && deepest.has_relative_path()) {
        deepest = deepest.parent_path();  // "a/b/" names the directory "a/b"
    }
    for (std::filesystem::path at = deepest; !at.empty() && !names_directory(at);
         at = at.parent_path()) {
        if (at == at.parent_path()) {
            break;  // the root: it exists or nothing can be created
        }
        missing.push_back(at);
    }
    std::vector<std::filesystem::path> changed;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0755) != 0) {
            // Another process may have created it meanwhile; its entry is to be synced all the
            // same, since that process may not have got to it yet.
            if (errno != EEXIST || !names_directory(*it)) {
                throw_errno("create directory", *it);
            }
        }
        changed.push_back(parent_of(*it));
    }
    return changed;
}

}  // namespace vesk
