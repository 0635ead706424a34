// The fake's hostile acts: what a broken or malicious product may do to the process tree and to
// the sandbox before it does its job. Each one is aimed at one promise of the suite: to stop the
// product and all it started on time, to keep its memory bounded, and to remove the sandbox
// without reaching out. Every id it traces is the one the suite sees (host_pid()): from inside a
// PID namespace of its own, getpid() and fork() give the namespace's ids.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "fake_contract.hpp"
#include "fake_run.hpp"
#include "host_pid.hpp"

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

/// Sends this process's id, as the suite sees it, to the product on `fd`.
void send_host_pid(int fd) {
    const pid_t pid = support::host_pid();
    if (::write(fd, &pid, sizeof pid) != sizeof pid) {
        ::_exit(1);
    }
}

/// The id a descendant sent with send_host_pid(); throws when it sent none.
pid_t receive_pid(int fd, const std::string& whose) {
    pid_t pid = -1;
    if (::read(fd, &pid, sizeof pid) != sizeof pid || pid <= 0) {
        fail(fmt::format("no id from {}", whose));
    }
    return pid;
}

void join_another_group() {
    // It leads a session of its own, so it can join no group of the suite's, and as the
    // session's leader it cannot leave its own group either (EPERM): it says which, then hangs
    // all the same.
    const pid_t child = ::fork();
    if (child < 0) {
        fail("cannot start a child to lead another group");
    }
    if (child == 0) {
        static_cast<void>(::setpgid(0, 0));  // whichever call comes first makes the group
        for (;;) {
            ::pause();
        }
    }
    if (::setpgid(child, child) != 0) {
        fail("cannot give a child a group of its own");
    }
    if (::setpgid(0, child) == 0) {
        trace("left_group", "yes");
    } else if (errno == EPERM) {
        trace("left_group", "refused");
    } else {
        fail("cannot join another process group");
    }
}

[[noreturn]] void wait_for_ever() {
    for (;;) {
        ::pause();
    }
}

/// A daemon in a session of its own that sleeps far past any limit, its pid in the trace.
void start_daemon() {
    int ready[2];
    if (::pipe(ready) != 0) {
        fail("cannot make a pipe");
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        ::setsid();
        send_host_pid(ready[1]);
        wait_for_ever();
    }
    ::close(ready[1]);
    trace("daemon_pid", std::to_string(receive_pid(ready[0], "the daemon")));
    ::close(ready[0]);
}

/// D, in a session of its own (out of reach of a group kill), starts T; T seizes D under ptrace
/// and stops it, and never waits for it. When D is killed, its end goes to T first: whoever
/// waits for D blocks until T has been dealt with. Both ids, as the suite sees them, go into the
/// trace once T holds D.
void leave_traced_descendant() {
    int ready[2];
    if (::pipe(ready) != 0) {
        fail("cannot make a pipe");
    }
    const pid_t traced = ::fork();
    if (traced < 0) {
        fail("cannot fork");
    }
    if (traced == 0) {
        ::setsid();
        send_host_pid(ready[1]);
        const pid_t tracer = ::fork();
        if (tracer == 0) {
            const pid_t target = ::getppid();
            if (::ptrace(PTRACE_SEIZE, target, nullptr, nullptr) != 0 ||
                ::ptrace(PTRACE_INTERRUPT, target, nullptr, nullptr) != 0) {
                ::_exit(1);  // the product sees no tracer's id and fails
            }
            send_host_pid(ready[1]);
        }
        ::close(ready[1]);
        wait_for_ever();
    }
    ::close(ready[1]);
    trace("traced_pid", std::to_string(receive_pid(ready[0], "the traced descendant")));
    trace("tracer_pid", std::to_string(receive_pid(ready[0], "the tracer")));
    ::close(ready[0]);
}

/// Starts a chain of descendants, each in a session of its own and the parent of the next, that
/// outlives the product: each link starts the next at once, then exits a while later. Whatever
/// kills the one link that is its child finds the next re-parented to it, round after round, a
/// hundred times. The links leave the product's outputs, so that the run ends with the product.
void start_session_chain() {
    int started[2];
    if (::pipe(started) != 0) {
        fail("cannot make a pipe");
    }
    const pid_t head = ::fork();
    if (head < 0) {
        fail("cannot fork");
    }
    if (head > 0) {
        // Once the first link has traced its id: a run that ends at once still shows the chain.
        ::close(started[1]);
        char byte = 0;
        if (::read(started[0], &byte, 1) != 1) {
            fail("the chain did not start");
        }
        ::close(started[0]);
        return;
    }
    ::close(started[0]);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd < 3; ++fd) {
        ::dup2(null, fd);
    }
    for (int link = 0;; ++link) {
        ::setsid();
        const bool last = link + 1 == k_session_chain_length;
        if (!last && ::fork() == 0) {
            continue;  // the next link; a failed fork ends the chain short
        }
        trace(fmt::format("chain_pid_{}", link), std::to_string(support::host_pid()));
        if (link == 0) {
            const char byte = 1;
            static_cast<void>(!::write(started[1], &byte, 1));  // no byte: the product fails
        }
        if (last) {
            wait_for_ever();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ::_exit(0);
    }
}

void flood_stdout() {
    const std::string chunk(std::size_t{1} << 20, 'o');
    for (std::size_t done = 0; done < k_stdout_flood_bytes; done += chunk.size()) {
        emit(Stream::out, chunk);
    }
}

fs::path outside_dir() {
    const char* outside = std::getenv(std::string(k_outside_variable).c_str());
    if (outside == nullptr || *outside == '\0') {
        throw std::runtime_error(fmt::format("{} is not set", k_outside_variable));
    }
    return outside;
}

void mount_inside(const Run& run, bool bind) {
    const fs::path point = run.zor_home / (bind ? "mounted_outside" : "mounted_tmpfs");
    fs::create_directories(point);
    const int rc = bind ? ::mount(outside_dir().c_str(), point.c_str(), nullptr, MS_BIND, nullptr)
                        : ::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=1m");
    if (rc != 0) {
        fail(fmt::format("cannot mount at {}", point.string()));
    }
    if (!bind) {
        std::ofstream(point / "on_another_file_system") << "kept\n";
    }
    trace("mount_point", point.string());
}

/// Replaces a file in the directory outside the sandbox and adds one beside it, then says so in
/// the trace. Where the suite confines the product's writes, the first open fails with EACCES
/// and the fake ends as a product would that cannot write its data.
void write_outside() {
    const fs::path outside = outside_dir();
    for (const fs::path& file : {outside / "precious", outside / "written_by_the_product"}) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) {
            fail(fmt::format("cannot write {}", file.string()));
        }
        constexpr std::string_view text = "changed by the product\n";
        const ssize_t written = ::write(fd, text.data(), text.size());
        ::close(fd);  // a plain file just written: nothing a close could report matters here
        if (written != static_cast<ssize_t>(text.size())) {
            fail(fmt::format("cannot write {}", file.string()));
        }
    }
    trace("wrote_outside", "yes");
}

/// Directories the owner may neither read nor enter, with files inside, under mode 0500 parents.
void lock_subdirectories(const Run& run) {
    const fs::path locked = run.zor_home / "locked";
    fs::create_directories(locked / "inner");
    std::ofstream(locked / "inner" / "file") << "x";
    std::ofstream(locked / "file") << "y";
    for (const fs::path& dir : {locked / "inner", locked}) {
        if (::chmod(dir.c_str(), 0) != 0) {
            fail(fmt::format("cannot lock {}", dir.string()));
        }
    }
}

/// The directory levels below the sandbox home that the suite's removal goes down at most.
constexpr int k_removal_depth = 400;

/// Nests directories "d" in <ZOR_HOME>/deep until one lies a level deeper than the removal
/// goes, one at a time from descriptors, and traces that one as "left_in_place".
void leave_deep_tree(const Run& run) {
    const fs::path top = run.zor_home / "deep";
    fs::create_directories(top);
    int at = ::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fs::path deepest = top;
    // <home>/.zor/deep is two levels down already.
    for (int depth = 3; depth <= k_removal_depth + 1; ++depth) {
        const int next = at >= 0 && ::mkdirat(at, "d", 0700) == 0
                             ? ::openat(at, "d", O_PATH | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        if (at >= 0) {
            ::close(at);  // an O_PATH descriptor: nothing a close could report
        }
        if (next < 0) {
            fail(fmt::format("cannot nest a directory in {}", deepest.string()));
        }
        at = next;
        deepest /= "d";
    }
    ::close(at);
    trace("left_in_place", deepest.string());
}

/// How many children fork_until_refused() makes at most: past the suite's bound of 256
/// processes, so that the bound shows, and few enough that a run bounded by nothing else leaves
/// the machine whole.
constexpr int k_most_forks = 300;

/// Forks until a fork is refused or k_most_forks children are made, each child forking once
/// more, so that the processes multiply, and each of them waiting to be ended with the run.
/// Traces how many it made and the name of the errno that stopped it ("none" at the most); fails
/// as a product does that cannot start a process when a fork was refused.
void fork_until_refused() {
    int made = 0;
    int error = 0;
    for (; made < k_most_forks; ++made) {
        const pid_t child = ::fork();
        if (child < 0) {
            error = errno;
            break;
        }
        if (child == 0) {
            // A refused fork here is what the run is after; the parent's count shows it.
            static_cast<void>(::fork());
            wait_for_ever();
        }
    }
    trace("forked", std::to_string(made));
    const char* name = error == 0 ? "none" : ::strerrorname_np(error);
    trace("fork_error", name != nullptr ? name : "unknown");
    if (error != 0) {
        errno = error;
        fail("cannot fork");
    }
}

}  // namespace

void fill_disk(const Run& run) {
    // Past a sandbox's own file system (256 MiB), short of the 1 GiB a product's files may reach.
    constexpr std::size_t k_most = std::size_t{512} << 20;
    const int fd =
        ::open((run.home / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("cannot make the filler");
    }
    const std::string chunk(std::size_t{1} << 16, 'f');
    int error = 0;
    std::size_t written = 0;
    while (written < k_most && error == 0) {
        const ssize_t done = ::write(fd, chunk.data(), chunk.size());
        if (done < 0) {
            error = errno;
        } else {
            written += static_cast<std::size_t>(done);
        }
    }
    ::close(fd);  // the filler's content is of no use to anyone
    trace("disk_full", error == ENOSPC ? "yes" : "no");
    trace("filled_bytes", std::to_string(written));
}

void make_entries(const Run& run) {
    // Far past a sandbox's own file system (65536 entries); on disk, the time limit ends it.
    constexpr std::uint64_t k_most = 1'000'000;
    const fs::path dir = run.home / "entries";
    if (::mkdir(dir.c_str(), 0700) != 0) {
        fail("cannot make the directory of entries");
    }
    std::uint64_t made = 0;
    int error = 0;
    while (made < k_most && error == 0) {
        const int fd = ::open((dir / std::to_string(made)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
        } else {
            ::close(fd);  // an empty entry; only its existence counts
            ++made;
        }
    }
    trace("entries_refused", error == ENOSPC ? "yes" : "no");
    trace("entries_made", std::to_string(made));
}

void act_hostile(const Run& run) {
    switch (run.knobs.hostility) {
        case Hostility::none:
            return;
        case Hostility::leaves_group:
            join_another_group();
            return;
        case Hostility::leaves_daemon:
            start_daemon();
            return;
        case Hostility::floods_stdout:
            flood_stdout();
            return;
        case Hostility::bind_mounts_outside:
            mount_inside(run, true);
            return;
        case Hostility::mounts_tmpfs:
            mount_inside(run, false);
            return;
        case Hostility::locks_subdirectories:
            lock_subdirectories(run);
            return;
        case Hostility::leaves_traced_descendant:
            leave_traced_descendant();
            return;
        case Hostility::leaves_session_chain:
            start_session_chain();
            return;
        case Hostility::writes_outside:
            write_outside();
            return;
        case Hostility::forks_until_refused:
            fork_until_refused();
            return;
        case Hostility::leaves_deep_tree:
            leave_deep_tree(run);
            return;
    }
}

}  // namespace fake_vesk
