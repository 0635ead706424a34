#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "containment.hpp"
#include "sandbox_fs.hpp"
#include "text.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

struct Entered {
    SandboxFsState state = SandboxFsState::not_asked;
    /// For `refused`: the call that failed and its error.
    std::string why;
};

/// Written once by enter_sandbox_mount_namespace(), before any other thread exists; read only.
Entered& entered() {
    static Entered state;
    return state;
}

std::string refusal(const char* call, int error) {
    return std::string(call) + ": " + error_text(error);
}

/// Writes all of `text` to /proc/self/<name> in one write, as the map files require; 0 or errno.
int write_self_file(const char* name, const std::string& text) noexcept {
    const UniqueFd file(::open((std::string("/proc/self/") + name).c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) {
        return errno;
    }
    const ssize_t written = ::write(file.get(), text.data(), text.size());
    return written == static_cast<ssize_t>(text.size()) ? 0 : (written < 0 ? errno : EIO);
}

/// Maps the ids the process had before its unshare to themselves, as an unprivileged process may.
int map_self(uid_t uid, gid_t gid) noexcept {
    if (const int error =
            write_self_file("uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n")) {
        return error;
    }
    if (const int error = write_self_file("setgroups", "deny\n")) {
        return error;
    }
    return write_self_file("gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n");
}

/// Of the capabilities a new user namespace gives, keeps only the one that mounts: with the
/// others the suite would read and change the user's own files past their permissions, which it
/// must meet as the user does (a directory without permissions, say).
int keep_only_mounting() noexcept {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective = CAP_TO_MASK(CAP_SYS_ADMIN);
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].permitted = CAP_TO_MASK(CAP_SYS_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : errno;
}

/// Unshares, maps the ids when `user`, and makes every mount a slave, so that nothing mounted
/// later propagates to the host. Gives the refusal, or empty.
std::string enter(bool user, uid_t uid, gid_t gid) noexcept {
    try {
        if (::unshare(user ? CLONE_NEWUSER | CLONE_NEWNS : CLONE_NEWNS) != 0) {
            return refusal(user ? "unshare(CLONE_NEWUSER|CLONE_NEWNS)" : "unshare(CLONE_NEWNS)",
                           errno);
        }
        if (user) {
            if (const int error = map_self(uid, gid)) {
                return refusal("writing its identity maps", error);
            }
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
            return refusal("mount(\"/\", MS_REC|MS_SLAVE)", errno);
        }
        if (user) {
            if (const int error = keep_only_mounting()) {
                return refusal("capset", error);
            }
        }
        // A file system made but mounted nowhere: whether this namespace may mount a tmpfs at
        // all, before any sandbox counts on it.
        const UniqueFd made(static_cast<int>(::syscall(SYS_fsopen, "tmpfs", FSOPEN_CLOEXEC)));
        if (!made && errno != ENOSYS) {
            return refusal("fsopen(\"tmpfs\")", errno);
        }
        return {};
    } catch (const std::exception&) {
        return "out of memory";  // only the texts allocate
    }
}

/// Whether the user path can be taken without leaving this process in a namespace where its
/// ids are not mapped, which nothing could undo: tried first in a child, which ends at once and
/// sends back its refusal, if any.
std::string try_in_child(uid_t uid, gid_t gid) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return refusal("pipe2", errno);
    }
    const UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) {
        return refusal("fork", errno);
    }
    if (child == 0) {
        const std::string why = enter(true, uid, gid);
        // The parent takes a short or failed write as a refusal of its own.
        const ssize_t written = ::write(write_end.get(), why.data(), why.size());
        ::_exit(written == static_cast<ssize_t>(why.size()) ? 0 : 1);
    }
    write_end.reset();
    std::string why;
    char buffer[512];
    for (ssize_t got = 0; (got = ::read(read_end.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) {
            why = refusal("read", errno);
            break;
        }
        if (got > 0) {
            why.append(buffer, static_cast<std::size_t>(got));
        }
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (why.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        why = "the trial in a child failed";
    }
    return why;
}

}  // namespace

void enter_sandbox_mount_namespace(KeepOnDisk keep) noexcept {
    Entered& state = entered();
    if (state.state != SandboxFsState::not_asked) {
        return;
    }
    if (keep == KeepOnDisk::yes) {
        state.state = SandboxFsState::kept_on_disk;
        return;
    }
    if (containment_switched_off("sandbox_fs")) {
        state.state = SandboxFsState::switched_off;
        return;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    try {
        std::string why;
        if (uid == 0) {
            why = enter(false, uid, gid);
        } else {
            // The child's refusal is the one to report; where it succeeded this process follows.
            why = try_in_child(uid, gid);
            if (why.empty()) {
                why = enter(true, uid, gid);
            }
        }
        state.state = why.empty() ? SandboxFsState::in_force : SandboxFsState::refused;
        state.why = std::move(why);
    } catch (const std::exception&) {
        // Only the texts allocate; without them no sandbox counts on a file system of its own.
        state.state = SandboxFsState::refused;
    }
}

SandboxFsState sandbox_fs_state() noexcept {
    return entered().state;
}

std::string sandbox_fs_summary() {
    const Entered& state = entered();
    switch (state.state) {
        case SandboxFsState::in_force:
            return "each sandbox is a tmpfs of its own (at most " +
                   std::to_string(k_sandbox_fs_bytes >> 20) + " MiB and " +
                   std::to_string(k_sandbox_fs_entries) + " entries)";
        case SandboxFsState::kept_on_disk:
            return "sandboxes are directories in TMPDIR (FILE_DROP_SUITE_KEEP_FAILED=1 keeps them "
                   "on disk)";
        case SandboxFsState::switched_off:
            return "sandboxes are directories in TMPDIR (file systems of their own switched off)";
        case SandboxFsState::refused:
            return "sandboxes are directories in TMPDIR (no file system of their own here: " +
                   state.why + ")";
        case SandboxFsState::not_asked:
            break;
    }
    return "sandboxes are directories in TMPDIR (no file system of their own asked for)";
}

void mount_sandbox_fs(const std::filesystem::path& dir) {
    // Anywhere else the mount would land in the namespace the process started in, the host's
    // own, and outlive the process.
    if (entered().state != SandboxFsState::in_force) {
        throw std::system_error(EPERM, std::generic_category(),
                                "no mount namespace of the suite's own to mount a file system "
                                "of its own on '" +
                                    dir.string() + "' in");
    }
    const std::string options = "mode=0700,uid=" + std::to_string(::geteuid()) +
                                ",gid=" + std::to_string(::getegid()) +
                                ",size=" + std::to_string(k_sandbox_fs_bytes) +
                                ",nr_inodes=" + std::to_string(k_sandbox_fs_entries);
    // Not noexec: a product may run what it writes to its TMPDIR.
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot mount a file system of its own on '" + dir.string() + "'");
    }
}

int unmount_sandbox_fs(const std::filesystem::path& dir) noexcept {
    return ::umount2(dir.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
}

std::optional<SandboxFsUse> sandbox_fs_use(int fd) noexcept {
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) {
        return std::nullopt;
    }
    SandboxFsUse use;
    use.bytes = static_cast<std::uint64_t>(info.f_blocks - info.f_bfree) *
                static_cast<std::uint64_t>(info.f_bsize);
    use.entries = static_cast<std::uint64_t>(info.f_files - info.f_ffree);
    // A tmpfs keeps nothing back for root: a write fails once no block is free.
    use.bytes_full = info.f_bfree == 0;
    use.entries_full = info.f_ffree == 0;
    return use;
}

}  // namespace support
