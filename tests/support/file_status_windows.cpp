// Windows: a file is told by its volume's serial number and its file id, as inode and device
// tell it on Linux; the link count is the number of hard links. Reparse points are never
// followed (a symbolic link or a junction is looked at as itself).

#include "file_api_windows.hpp"
#include "file_status.hpp"

namespace support {
namespace {

std::optional<FileStatus> from_facts(const windows::HandleFacts& facts) {
    FileStatus status;
    if (windows::is_reparse_point(facts.attributes)) {
        status.mode = file_type::symbolic_link;
    } else if ((facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        status.mode = file_type::directory;
    } else {
        status.mode = file_type::regular;
    }
    status.size = facts.size;
    status.links = facts.links;
    status.inode = facts.file_id;
    status.device = facts.volume;
    return status;
}

}  // namespace

std::optional<FileStatus> status_of(NativeFile fd) {
    windows::HandleFacts facts;
    if (!windows::facts_of(fd, facts)) {
        return std::nullopt;
    }
    return from_facts(facts);
}

std::optional<FileStatus> status_at(NativeFile dir, const char* name) {
    // A path is looked at as its last component in its parent, as a name in a directory is.
    UniqueHandle parent;
    std::wstring component = windows::to_wide(name);
    if (dir == nullptr) {
        const std::filesystem::path path = windows::path_of(name);
        parent = windows::open_path(path.parent_path(), FILE_LIST_DIRECTORY);
        if (!parent) {
            return std::nullopt;
        }
        dir = parent.get();
        component = path.filename().native();
    }
    // Only the attributes are read, so a file opened for writing elsewhere can still be looked at.
    const UniqueHandle opened =
        windows::open_in(dir, component, FILE_READ_ATTRIBUTES, windows::k_backup_intent);
    if (!opened) {
        return std::nullopt;
    }
    auto status = status_of(opened.get());
    if (status && !windows::is_opened_as_named(dir, component, opened.get())) {
        // Opened as what it points to (Wine's Unix symbolic links): a link all the same.
        status->mode = file_type::symbolic_link;
    }
    return status;
}

}  // namespace support
