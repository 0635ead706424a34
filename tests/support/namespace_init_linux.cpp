#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>

#include "directory_entries_linux.hpp"
#include "namespace_init.hpp"
#include "pid_namespace.hpp"
#include "sanitizers.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

template <std::size_t N>
bool kept(const std::array<int, N>& keep, int fd) noexcept {
    return std::find(keep.begin(), keep.end(), fd) != keep.end();
}

/// Closes every descriptor but those in `keep` by listing /proc/self/fd, or without /proc every
/// one below 65536: for kernels without close_range.
template <std::size_t N>
void close_listed(const std::array<int, N>& keep) noexcept {
    const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        for (int fd = 0; fd < 1 << 16; ++fd) {
            if (!kept(keep, fd)) {
                ::close(fd);
            }
        }
        return;
    }
    for_each_directory_entry(dir, [&](const char* name) {
        int fd = 0;
        bool number = name[0] != '\0';
        for (const char* c = name; *c != '\0' && number; ++c) {
            number = *c >= '0' && *c <= '9';
            fd = fd * 10 + (*c - '0');
        }
        if (number && fd != dir && !kept(keep, fd)) {
            ::close(fd);
        }
    });
    ::close(dir);
}

/// Closes every descriptor but those in `keep` (-1 entries stand for none). The init program
/// would keep every descriptor the runner inherited without close-on-exec (another run's pipes,
/// which would then never reach their end while this namespace lives); the rest are of no use
/// either, since the product keeps only its three streams across its exec, and the runner's own
/// standard streams are replaced by the request's. One close_range per gap between kept
/// descriptors: no listing of /proc, whose lookups cost a product run some 0.08 ms.
template <std::size_t N>
void close_all_but(std::array<int, N> keep) noexcept {
    std::sort(keep.begin(), keep.end());
    unsigned first = 0;
    for (const int fd : keep) {
        if (fd < 0 || static_cast<unsigned>(fd) < first) {
            continue;  // none, or given twice
        }
        if (static_cast<unsigned>(fd) > first &&
            ::syscall(SYS_close_range, first, static_cast<unsigned>(fd) - 1, 0U) != 0) {
            close_listed(keep);  // ENOSYS before Linux 5.9, at the first call: nothing closed yet
            return;
        }
        first = static_cast<unsigned>(fd) + 1;
    }
    if (::syscall(SYS_close_range, first, ~0U, 0U) != 0) {
        close_listed(keep);
    }
}

[[noreturn]] void fail(int report_fd, int error) noexcept {
    send_report(report_fd, ChildReport::error, error);
    ::_exit(1);
}

/// Starts `body(arg)` in a child that shares our memory until its exec, on `stack`, in the new
/// namespaces `flags`. Not under the address or thread sanitizer, whose run-time follows neither
/// a stack of our own (it warns on the child's standard error, which may still be the report
/// pipe) nor a child in a thread's memory: there the child is a copy, as fork() makes it.
pid_t start_child(const CloneStack& stack, int (*body)(void*), void* arg, int flags) noexcept {
#ifdef FAULT_TABLE_MEMORY_SANITIZER
    static_cast<void>(stack);
    const pid_t child = clone_process(flags);
    if (child == 0) {
        body(arg);
    }
    return child;
#else
    return clone_sharing_memory(stack, body, arg, flags);
#endif
}

/// Ends us with the thread that started us: then the kernel ends the whole namespace.
int die_with_the_runner() noexcept {
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL) == 0 ? 0 : errno;
}

/// The runner may have died before the death signal was set up: then the control pipe, whose
/// write end only the runner holds (we closed our copy), is at its end already. Read without
/// waiting (the runner writes nothing on it), and the pipe made blocking again for the init
/// program; not with poll, which is the runner's own wait: a kernel that refuses it there fails
/// the run as the wait's error.
int check_the_runner_lives(int control) noexcept {
    const int flags = ::fcntl(control, F_GETFL);
    if (flags < 0 || ::fcntl(control, F_SETFL, flags | O_NONBLOCK) != 0) {
        return errno;
    }
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(control, &byte, 1)) < 0 && errno == EINTR) {
    }
    const int error = got < 0 && errno != EAGAIN ? errno : (got == 0 ? ECHILD : 0);
    if (::fcntl(control, F_SETFL, flags) != 0) {
        return errno;
    }
    return error;
}

/// Writes `text` into the file `path` of our own /proc, whole.
int write_own_proc_file(const char* path, const char* text) noexcept {
    const int file = ::open(path, O_WRONLY | O_CLOEXEC);
    if (file < 0) {
        return errno;
    }
    const std::size_t size = std::char_traits<char>::length(text);
    const ssize_t wrote = ::write(file, text, size);
    const int error = wrote == static_cast<ssize_t>(size) ? 0 : (wrote < 0 ? errno : EIO);
    ::close(file);
    return error;
}

/// Maps the runner's user and group to themselves in our user namespace, as the process that
/// made it may for itself: "setgroups" denied first, which an unprivileged gid map needs.
int write_own_identity_maps(const IdentityMaps& maps) noexcept {
    if (const int error = write_own_proc_file("/proc/self/uid_map", maps.uid_map); error != 0) {
        return error;
    }
    if (const int error = write_own_proc_file("/proc/self/setgroups", "deny\n"); error != 0) {
        return error;
    }
    return write_own_proc_file("/proc/self/gid_map", maps.gid_map);
}

/// A descriptor the init program is to keep across its exec.
int keep_across_exec(int fd) noexcept {
    return ::fcntl(fd, F_SETFD, 0) == 0 ? 0 : errno;
}

/// Room for a descriptor or a process id in decimal.
using Decimal = std::array<char, 12>;

Decimal decimal(int value) noexcept {
    Decimal text{};
    // Ten digits and a sign fit: to_chars cannot fail here.
    *std::to_chars(text.data(), text.data() + text.size() - 1, value).ptr = '\0';
    return text;
}

/// Replaces us by the init program, with `args` after its name; an empty environment. Gives the
/// exec's errno.
template <std::size_t N>
int exec_init_program(const std::array<const char*, N>& args) noexcept {
    std::array<char*, N + 2> argv{};
    argv[0] = const_cast<char*>(namespace_init_program());
    for (std::size_t i = 0; i < N; ++i) {
        argv[i + 1] = const_cast<char*>(args[i]);
    }
    char* envp[] = {nullptr};
    ::execve(argv[0], argv.data(), envp);
    return errno;
}

/// What the product's parent gets from the init, on the init's stack, and the id of the
/// product it started.
struct ParentStart {
    const InitStart* start;
    int product_pid;  // write: the product's id, for the init
};

/// The product's process, on its stack of its own in our memory, until its exec.
int start_product(void* arg) {
    const auto* parent = static_cast<const ParentStart*>(arg);
    // Its descriptors are its own (no CLONE_FILES): these close only here.
    ::close(parent->product_pid);
    ::close(parent->start->status);
    ::close(parent->start->control);
    parent->start->plan->exec(parent->start->report, *parent->start->isolation);
}

/// The product's parent: starts the product, tells the init its id, keeps only the status pipe
/// (and the report pipe, close-on-exec, for its own error) and becomes the init program in its
/// parent role, which waits for the product alone and reports how it ended.
int run_product_parent(void* arg) {
    const auto* parent = static_cast<const ParentStart*>(arg);
    const InitStart& start = *parent->start;
    const pid_t product =
        start_child(*start.product_stack, start_product, const_cast<ParentStart*>(parent), 0);
    if (product < 0) {
        fail(start.report, errno);
    }
    while (::write(parent->product_pid, &product, sizeof product) < 0 && errno == EINTR) {
    }
    close_all_but(std::array{start.report, start.status});
    if (const int error = keep_across_exec(start.status); error != 0) {
        fail(start.report, error);
    }
    const Decimal status = decimal(start.status);
    const Decimal product_id = decimal(product);
    fail(start.report, exec_init_program(std::array{"parent", status.data(), product_id.data()}));
}

/// Reads the product's id from its parent; -1 at the pipe's end without one (the parent could
/// not start the product, and said so).
pid_t read_product_id(int product_pid) noexcept {
    pid_t product = -1;
    while (::read(product_pid, &product, sizeof product) < 0 && errno == EINTR) {
    }
    return product;
}

/// The init, in the runner's memory until its exec (or a copy of the runner, under the
/// sanitizers).
int run_init(void* arg) {
    const InitStart& start = *static_cast<const InitStart*>(arg);
    const auto step = [&start](int error) {
        if (error != 0) {
            fail(start.report, error);
        }
    };
    step(die_with_the_runner());
    const SpawnRequest& request = start.plan->request();
    // The product's rule set too: it confines itself only after it has been started; and the
    // pids cgroup it enters first thing, where it has one.
    const int ruleset = request.confinement != nullptr ? request.confinement->descriptor() : -1;
    close_all_but(std::array{start.report, start.status, start.control, request.stdin_fd,
                             request.stdout_fd, request.stderr_fd, ruleset,
                             request.pids_cgroup_procs});
    step(check_the_runner_lives(start.control));
    if (start.maps != nullptr) {
        step(write_own_identity_maps(*start.maps));
    }
    int product_pid[2];
    if (::pipe2(product_pid, O_CLOEXEC) != 0) {
        fail(start.report, errno);
    }
    ParentStart parent_start{&start, product_pid[1]};
    const pid_t parent = start_child(*start.parent_stack, run_product_parent, &parent_start, 0);
    if (parent < 0) {
        fail(start.report, errno);
    }
    ::close(product_pid[1]);
    const pid_t product = read_product_id(product_pid[0]);
    if (product <= 0) {
        ::_exit(1);
    }
    // Only the product's parent and the product hold these now.
    for (const int fd : {product_pid[0], request.stdin_fd, request.stdout_fd, request.stderr_fd,
                         ruleset, request.pids_cgroup_procs}) {
        ::close(fd);  // EBADF for a descriptor given twice, or none: nothing to undo
    }
    step(keep_across_exec(start.status));
    step(keep_across_exec(start.control));
    const Decimal status = decimal(start.status);
    const Decimal control = decimal(start.control);
    const Decimal parent_id = decimal(parent);
    const Decimal product_id = decimal(product);
    fail(start.report, exec_init_program(std::array{"init", status.data(), control.data(),
                                                    parent_id.data(), product_id.data()}));
}

}  // namespace

pid_t start_namespace_init(const InitStart& start) noexcept {
    return start_child(*start.init_stack, run_init, const_cast<InitStart*>(&start),
                       start.isolation->clone_flags);
}

}  // namespace support
