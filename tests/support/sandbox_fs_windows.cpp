// Windows: nothing mounts a file system of its own on a sandbox, so every sandbox is a directory
// under the temporary directory, bounded only by that disk's free space within the time limit.

#include <windows.h>

#include <system_error>

#include "sandbox_fs.hpp"

namespace support {

void enter_sandbox_mount_namespace(KeepOnDisk /*keep*/) noexcept {
    // No mount namespace exists here: sandboxes stay directories, as sandbox_fs_state() says.
}

SandboxFsState sandbox_fs_state() noexcept {
    return SandboxFsState::refused;
}

std::string sandbox_fs_summary() {
    return "sandboxes are directories in the temporary directory (no file system of their own "
           "on Windows)";
}

void mount_sandbox_fs(const std::filesystem::path& dir) {
    throw std::system_error(ERROR_NOT_SUPPORTED, std::system_category(),
                            "cannot give " + dir.string() + " a file system of its own on Windows");
}

int unmount_sandbox_fs(const std::filesystem::path& /*dir*/) noexcept {
    return ERROR_NOT_SUPPORTED;
}

std::optional<SandboxFsUse> sandbox_fs_use(int /*fd*/) noexcept {
    return std::nullopt;
}

}  // namespace support
