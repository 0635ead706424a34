#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>

#include "directory_entries_linux.hpp"
#include "host_pid.hpp"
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

/// Closes every descriptor but those in `keep` (-1 entries stand for none). The init never
/// execs, so close-on-exec alone would not protect the runner's other descriptors (another run's
/// pipes, which would then never reach their end while this namespace lives); the rest are of
/// no use either, since the product keeps only its three streams across its exec, and the
/// runner's own standard streams are replaced by the request's. One close_range per gap between
/// kept descriptors: no listing of /proc, whose lookups cost a product run some 0.08 ms.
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

ProductEnd product_end(int status, const rusage& usage) noexcept {
    ProductEnd end{ProductEnd::exited, 0, usage.ru_maxrss};
    if (WIFSIGNALED(status)) {
        end.kind = ProductEnd::signalled;
        end.value = WTERMSIG(status);
    } else {
        end.value = WEXITSTATUS(status);
    }
    return end;
}

/// Waits for the runner's byte on `control` that says our identity maps are written; the end of
/// the pipe without it says the runner died before that (even before the death signal was set
/// up) or gave up, and the init ends.
void wait_for_maps(int control) noexcept {
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(control, &byte, 1)) < 0 && errno == EINTR) {
    }
    if (got != 1) {
        ::_exit(1);
    }
}

/// Writes the product's end on the status pipe, once.
void report_end(int status_fd, const ProductEnd& end) noexcept {
    while (::write(status_fd, &end, sizeof end) < 0 && errno == EINTR) {
    }
}

/// What the product's process gets from its parent, on the parent's stack.
struct ProductStart {
    const ExecPlan* plan;
    const InitChannels* channels;
    int product_pid;
};

/// The product's process, on its stack of its own in its parent's memory, until its exec.
int start_product(void* arg) {
    const auto* start = static_cast<const ProductStart*>(arg);
    // Its descriptors are its own (no CLONE_FILES): these close only here.
    ::close(start->product_pid);
    ::close(start->channels->status);
    ::close(start->channels->control);
    start->plan->exec(start->channels->report, *start->channels->isolation);
}

/// Starts the product's process, sharing our memory until its exec. Not under the address or
/// thread sanitizer, whose run-time follows neither a stack of our own (it warns on the child's
/// standard error, which may still be the report pipe) nor a child in a thread's memory: there
/// the product's process is a copy, as fork() makes it.
pid_t start_product_process(const CloneStack& stack, ProductStart& start) noexcept {
#ifdef FAULT_TABLE_MEMORY_SANITIZER
    static_cast<void>(stack);
    const pid_t product = clone_process(0);
    if (product == 0) {
        start_product(&start);
    }
    return product;
#else
    return clone_sharing_memory(stack, start_product, &start);
#endif
}

/// The product's parent: starts the product, tells the init its id on `product_pid`, waits for
/// the product alone (the init reaps everything else) and reports how it ended. The product
/// shares the parent's memory until its exec: the parent, a copy of the runner already, is
/// suspended meanwhile, and no copy of that memory is made for a process about to replace it.
[[noreturn]] void run_product_parent(const ExecPlan& plan, const InitChannels& channels,
                                     int product_pid) noexcept {
    ProductStart start{&plan, &channels, product_pid};
    const pid_t product = start_product_process(*channels.product_stack, start);
    if (product < 0) {
        send_report(channels.report, ChildReport::error, errno);
        ::_exit(1);
    }
    while (::write(product_pid, &product, sizeof product) < 0 && errno == EINTR) {
    }
    ::close(product_pid);
    // Only the product holds these now: its reports end with its exec, its streams with it.
    const SpawnRequest& request = plan.request();
    for (const int fd : {channels.report, request.stdin_fd, request.stdout_fd, request.stderr_fd,
                         channels.control}) {
        ::close(fd);  // EBADF for a descriptor given twice: nothing to undo
    }
    int status = 0;
    rusage usage{};
    for (;;) {
        if (::wait4(product, &status, 0, &usage) == product) {
            report_end(channels.status, product_end(status, usage));
            ::_exit(0);
        }
        if (errno != EINTR) {
            ::_exit(1);  // the product is gone without a status: the init reports what it knows
        }
    }
}

/// Reaps every process of the namespace that ends, orphans included, until the product's parent
/// has ended; when it did not report the product's end (it was killed first), goes on until the
/// product itself ends, and reports that.
void reap_until_reported(pid_t parent, pid_t product, int status_fd) noexcept {
    int status = 0;
    rusage usage{};
    bool parent_ended = false;
    for (;;) {
        const pid_t reaped = ::wait4(-1, &status, 0, &usage);
        if (reaped == parent) {
            parent_ended = true;
            if ((WIFEXITED(status) && WEXITSTATUS(status) == 0) || product <= 0) {
                return;
            }
        } else if (reaped == product && parent_ended) {
            report_end(status_fd, product_end(status, usage));
            return;
        } else if (reaped < 0 && errno != EINTR) {
            return;  // ECHILD: the product is gone without a status; the runner sees none
        }
    }
}

/// Until the runner has read what it wants of the outputs (it closes `control`), the rest of
/// the namespace lives on (a grandchild still writing gets the runner's grace); then all of it
/// goes with us.
void wait_for_release(int control) noexcept {
    char byte = 0;
    ssize_t got = 0;
    while ((got = ::read(control, &byte, 1)) != 0) {
        if (got < 0 && errno != EINTR) {
            break;
        }
    }
}

}  // namespace

void run_namespace_init(const ExecPlan& plan, const InitChannels& channels) noexcept {
    // Ends with the runner's thread: then the kernel ends the whole namespace.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0UL, 0UL, 0UL);
    // The runner addresses our identity maps through /proc, which may name us otherwise than
    // clone() did (a runner that runs in a PID namespace itself).
    send_report(channels.report, ChildReport::init_pid, host_pid());
    // The runner's handlers are of no use here; a status written after the runner stopped
    // listening must fail with EPIPE rather than raise anything.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
    ::sigaction(SIGXFSZ, &ignore, nullptr);
    const SpawnRequest& request = plan.request();
    // The product's rule set too: it confines itself only after the init has started it.
    const int ruleset = request.confinement != nullptr ? request.confinement->descriptor() : -1;
    // And the pids cgroup the product enters first thing, where it has one.
    close_all_but(std::array{channels.report, channels.status, channels.control, request.stdin_fd,
                             request.stdout_fd, request.stderr_fd, ruleset,
                             request.pids_cgroup_procs});
    wait_for_maps(channels.control);

    int product_pid[2];
    if (::pipe2(product_pid, O_CLOEXEC) != 0) {
        send_report(channels.report, ChildReport::error, errno);
        ::_exit(1);
    }
    const pid_t parent = clone_process(0);
    if (parent == 0) {
        ::close(product_pid[0]);
        run_product_parent(plan, channels, product_pid[1]);
    }
    ::close(product_pid[1]);
    if (parent < 0) {
        send_report(channels.report, ChildReport::error, errno);
        ::_exit(1);
    }
    // Only the product's parent and the product hold these now.
    for (const int fd : {channels.report, request.stdin_fd, request.stdout_fd, request.stderr_fd}) {
        ::close(fd);  // EBADF for a descriptor given twice: nothing to undo
    }
    // The pipe's end without an id: the parent could not start the product, and said so.
    pid_t product = -1;
    while (::read(product_pid[0], &product, sizeof product) < 0 && errno == EINTR) {
    }
    ::close(product_pid[0]);
    reap_until_reported(parent, product, channels.status);
    wait_for_release(channels.control);
    ::_exit(0);
}

}  // namespace support
