#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>

#include "host_pid.hpp"
#include "host_view.hpp"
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

pid_t clone_process(int flags) noexcept {
    // No new stack: the child runs on a copy of ours, as after fork(). SIGCHLD makes it an
    // ordinary child that waitpid() reaps.
    return static_cast<pid_t>(::syscall(SYS_clone, static_cast<unsigned long>(flags | SIGCHLD),
                                        nullptr, nullptr, nullptr, 0UL));
}

void write_identity_maps(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const IdentityMaps maps = identity_maps_of_caller();
    write_proc_file(dir + "uid_map", maps.uid_map);
    // An unprivileged process may write a gid map only once setgroups is denied.
    write_proc_file(dir + "setgroups", "deny\n");
    write_proc_file(dir + "gid_map", maps.gid_map);
}

namespace {

/// "<id> <id> 1\n" into `text`, NUL-terminated: two ids of at most ten digits fit in 32 bytes.
void format_identity_map(unsigned id, char (&text)[32]) noexcept {
    char* out = text;
    for (int copy = 0; copy < 2; ++copy) {
        out = std::to_chars(out, text + sizeof text, id).ptr;
        *out++ = ' ';
    }
    *out++ = '1';
    *out++ = '\n';
    *out = '\0';
}

}  // namespace

IdentityMaps identity_maps_of_caller() noexcept {
    IdentityMaps maps{};
    format_identity_map(::geteuid(), maps.uid_map);
    format_identity_map(::getegid(), maps.gid_map);
    return maps;
}

namespace {

/// What one probe child could do.
struct ProbeResult {
    bool made = false;        // the clone succeeded and, with a user namespace, its maps too
    int view_error = 0;       // the errno of the host view's step that failed, or 0
    HostViewStep view_step = HostViewStep::none;
};

/// Makes one child with `flags`, writes its identity maps when `user`, and lets it enter the
/// host view (with no writable directory) when `view`; the child ends at once.
ProbeResult probe_once(int flags, bool user, bool view) noexcept {
    // The child says its id as /proc names it (where its maps are written) on one pipe, waits for
    // a byte on the other (its maps are written), then says how the host view went.
    int said[2];
    int hold[2];
    if (::pipe2(said, O_CLOEXEC) != 0) {
        return {};
    }
    const UniqueFd said_read(said[0]);
    UniqueFd said_write(said[1]);
    if (::pipe2(hold, O_CLOEXEC) != 0) {
        return {};
    }
    const UniqueFd hold_read(hold[0]);
    UniqueFd hold_write(hold[1]);
    const pid_t pid = clone_process(flags);
    if (pid == 0) {
        ::close(hold[1]);
        const pid_t seen = host_pid();
        if (::write(said[1], &seen, sizeof seen) != sizeof seen) {
            ::_exit(1);
        }
        char byte = 0;
        ssize_t got = 0;
        while ((got = ::read(hold[0], &byte, 1)) < 0 && errno == EINTR) {
        }
        if (got != 1) {
            ::_exit(1);  // the parent gave up: the maps are not there
        }
        std::int32_t outcome[2] = {0, 0};
        if (view) {
            HostViewStep step = HostViewStep::none;
            outcome[0] = HostView({}).enter(true, step);
            outcome[1] = static_cast<std::int32_t>(step);
        }
        if (::write(said[1], outcome, sizeof outcome) != sizeof outcome) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    if (pid < 0) {
        return {};  // EPERM, EINVAL, ENOSPC, EUSERS, ENOMEM: not this set here
    }
    said_write.reset();
    ProbeResult result;
    try {
        pid_t seen = -1;
        if (::read(said_read.get(), &seen, sizeof seen) != sizeof seen || seen <= 0) {
            throw std::system_error(ESRCH, std::generic_category(), "no id from the probe");
        }
        if (user) {
            write_identity_maps(seen);
        }
        const char byte = 1;
        if (::write(hold_write.get(), &byte, 1) != 1) {
            throw std::system_error(errno, std::generic_category(), "cannot release the probe");
        }
        std::int32_t outcome[2] = {0, 0};
        if (::read(said_read.get(), outcome, sizeof outcome) != sizeof outcome) {
            throw std::system_error(ESRCH, std::generic_category(), "no word from the probe");
        }
        result.made = true;
        result.view_error = outcome[0];
        result.view_step = static_cast<HostViewStep>(outcome[1]);
    } catch (const std::system_error&) {
        // The maps are refused, or the child could not say what it did: the runner could not give
        // products this set, so it goes without it.
        result = {};
    }
    hold_write.reset();  // a child still waiting ends now
    // Our own child, which ends as soon as it has said its word or read the pipe's end: this
    // wait cannot hang.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return result;
}

/// The base of every set: a PID namespace, with a user namespace wherever one can be made (root
/// included); root without one keeps its PID namespace and drops its capabilities instead.
bool probe_base(const IsolationRefusals& refused, Isolation& isolation) noexcept {
    const bool root = ::geteuid() == 0;
    const bool root_namespace = root && probe_once(CLONE_NEWPID, false, false).made;
    if (root_namespace) {
        isolation.plain_clone_flags = CLONE_NEWPID;
    }
    if (!refused.user_namespace && probe_once(CLONE_NEWPID | CLONE_NEWUSER, true, false).made) {
        isolation.clone_flags = CLONE_NEWPID | CLONE_NEWUSER;
        isolation.user_namespace = true;
        if (!root) {
            isolation.plain_clone_flags = isolation.clone_flags;
        }
        return true;
    }
    if (root_namespace) {
        isolation.clone_flags = CLONE_NEWPID;
        return true;
    }
    return false;
}

/// Adds the mount namespace when the host view can be entered in it (a /proc of its own too,
/// where the kernel lets a /proc be mounted: not where the host's is partly covered).
void probe_mounts(const IsolationRefusals& refused, Isolation& isolation) noexcept {
    if (refused.mounts) {
        return;
    }
    const ProbeResult mounts =
        probe_once(isolation.clone_flags | CLONE_NEWNS, isolation.user_namespace, true);
    if (!mounts.made) {
        return;
    }
    if (mounts.view_error == 0 || mounts.view_step == HostViewStep::own_proc) {
        isolation.clone_flags |= CLONE_NEWNS;
        isolation.host_view = true;
        isolation.own_proc = mounts.view_error == 0;
    }
}

}  // namespace

Isolation probe_isolation(const IsolationRefusals& refused) noexcept {
    Isolation isolation;
    if (refused.namespaces) {
        return isolation;
    }
    if (::geteuid() != 0 && ::prctl(PR_GET_DUMPABLE) != 1) {
        // A process whose ids were changed (setpriv, su) is not dumpable, and neither are its
        // children: their /proc files belong to root, so their identity maps cannot be written.
        // We hold no privilege that this would expose; the product's own exec sets its state
        // anew.
        ::prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL);
    }
    if (!probe_base(refused, isolation)) {
        return isolation;
    }
    struct Extra {
        int flag;
        bool Isolation::*member;
    };
    for (const Extra extra : {Extra{CLONE_NEWIPC, &Isolation::ipc}, Extra{CLONE_NEWUTS, &Isolation::uts},
                              Extra{CLONE_NEWNET, &Isolation::network}}) {
        if (probe_once(isolation.clone_flags | extra.flag, isolation.user_namespace, false).made) {
            isolation.clone_flags |= extra.flag;
            isolation.*extra.member = true;
        }
    }
    probe_mounts(refused, isolation);
    return isolation;
}

}  // namespace support
