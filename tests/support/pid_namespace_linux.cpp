#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "host_pid.hpp"
#include "pid_namespace.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

/// Writes all of `text` to the file at `path` in one write, as /proc's map files require.
void write_proc_file(const std::string& path, const std::string& text) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file ||
        ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path);
    }
}

}  // namespace

bool pid_namespace_needs_user_namespace() noexcept {
    return ::geteuid() != 0;
}

int pid_namespace_flags() noexcept {
    return CLONE_NEWPID | (pid_namespace_needs_user_namespace() ? CLONE_NEWUSER : 0);
}

pid_t clone_process(int flags) noexcept {
    // No new stack: the child runs on a copy of ours, as after fork(). SIGCHLD makes it an
    // ordinary child that waitpid() reaps.
    return static_cast<pid_t>(::syscall(SYS_clone, static_cast<unsigned long>(flags | SIGCHLD),
                                        nullptr, nullptr, nullptr, 0UL));
}

void write_identity_maps(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    write_proc_file(dir + "uid_map",
                    std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n");
    // An unprivileged process may write a gid map only once setgroups is denied.
    write_proc_file(dir + "setgroups", "deny\n");
    write_proc_file(dir + "gid_map",
                    std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n");
}

bool probe_pid_namespace() noexcept {
    if (pid_namespace_needs_user_namespace() && ::prctl(PR_GET_DUMPABLE) != 1) {
        // A process whose ids were changed (setpriv, su) is not dumpable, and neither are its
        // children: their /proc files belong to root, so their identity maps cannot be written.
        // We hold no privilege that this would expose; the product's own exec sets its state
        // anew.
        ::prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL);
    }
    // The child says its id as /proc names it (where its maps are written) on one pipe, then
    // waits for the end of the other, so that its maps can still be written.
    int said[2];
    int hold[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        return false;
    }
    const UniqueFd said_read(said[0]);
    UniqueFd said_write(said[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        return false;
    }
    const UniqueFd hold_read(hold[0]);
    UniqueFd hold_write(hold[1]);
    const pid_t pid = clone_process(pid_namespace_flags());
    if (pid == 0) {
        ::close(hold[1]);
        const pid_t seen = host_pid();
        if (::write(said[1], &seen, sizeof seen) != sizeof seen) {
            ::_exit(1);
        }
        char byte = 0;
        while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    if (pid < 0) {
        return false;  // EPERM, EINVAL, ENOSPC, ENOMEM: no namespace here
    }
    said_write.reset();
    bool maps_written = true;
    if (pid_namespace_needs_user_namespace()) {
        pid_t seen = -1;
        try {
            if (::read(said_read.get(), &seen, sizeof seen) != sizeof seen || seen <= 0) {
                throw std::system_error(ESRCH, std::generic_category(), "no id from the probe");
            }
            write_identity_maps(seen);
        } catch (const std::system_error&) {
            // The maps are refused: the runner could not give products their own ids, so it
            // keeps to the fallback.
            maps_written = false;
        }
    }
    hold_write.reset();  // the child ends now
    // Our own child, which ends as soon as it reads the pipe's end: this wait cannot hang.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return maps_written;
}

}  // namespace support
