// Mount namespaces (unshare, mount propagation, /proc/<pid>/root) are Linux's own.

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "private_tmpfs.hpp"

namespace vesk::testing {
namespace {

/// What the child reports: the step that failed (0 when the tmpfs is mounted) and its errno.
struct ChildReport {
    int step = 0;
    int error = 0;
};

constexpr const char* k_steps[] = {"", "prctl", "unshare(CLONE_NEWNS)",
                                   "making / private to the namespace", "mount tmpfs"};

/// The child's whole life; only system calls, since it runs between fork and exit.
[[noreturn]] void hold_namespace(pid_t parent, const char* mount_point, const char* options,
                                 int report_fd, int hold_fd) {
    ChildReport report;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
        report = {1, errno};
    } else if (::unshare(CLONE_NEWNS) != 0) {
        report = {2, errno};
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        // Without this, the tmpfs would propagate back into the host's namespace.
        report = {3, errno};
    } else if (::mount("tmpfs", mount_point, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
        report = {4, errno};
    }
    if (::write(report_fd, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) {
        ::_exit(1);
    }
    ::close(report_fd);
    // Holds the namespace until the parent closes its end (or dies, and takes this child along).
    char byte = 0;
    while (::read(hold_fd, &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
}

void reap(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::unique_ptr<PrivateTmpfs> PrivateTmpfs::mount(const std::filesystem::path& mount_point,
                                                  std::size_t bytes, std::string& why_not) {
    if (::geteuid() != 0) {
        why_not = "mounting a tmpfs needs root";
        return nullptr;
    }
    // Everything the child needs is made before the fork.
    const std::string options = fmt::format("size={},mode=0755", bytes);
    int report_pipe[2];
    int hold_pipe[2];
    if (::pipe2(report_pipe, O_CLOEXEC) != 0) {
        why_not = fmt::format("pipe: {}", std::strerror(errno));
        return nullptr;
    }
    Fd report_read(report_pipe[0]);
    Fd report_write(report_pipe[1]);
    if (::pipe2(hold_pipe, O_CLOEXEC) != 0) {
        why_not = fmt::format("pipe: {}", std::strerror(errno));
        return nullptr;
    }
    Fd hold_read(hold_pipe[0]);
    Fd hold_write(hold_pipe[1]);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) {
        why_not = fmt::format("fork: {}", std::strerror(errno));
        return nullptr;
    }
    if (child == 0) {
        ::close(hold_pipe[1]);
        hold_namespace(parent, mount_point.c_str(), options.c_str(), report_pipe[1], hold_pipe[0]);
    }
    report_write.reset();
    hold_read.reset();
    ChildReport report;
    ssize_t got = 0;
    while ((got = ::read(report_read.get(), &report, sizeof report)) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof report) || report.step != 0) {
        why_not = got != static_cast<ssize_t>(sizeof report)
                      ? std::string("the namespace's child ended without a report")
                      : fmt::format("{}: {}", k_steps[report.step], std::strerror(report.error));
        hold_write.reset();
        reap(child);
        return nullptr;
    }
    auto path =
        std::filesystem::path(fmt::format("/proc/{}/root", child)) / mount_point.relative_path();
    return std::make_unique<PrivateTmpfs>(Mounted{}, child, std::move(hold_write), std::move(path));
}

PrivateTmpfs::~PrivateTmpfs() {
    m_hold.reset();
    reap(m_child);
}

}  // namespace vesk::testing
