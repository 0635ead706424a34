// The fake's hostile acts: what a broken or malicious product may do to the process tree and to
// the sandbox before it does its job. Each one is aimed at one promise of the suite: to stop the
// product on time, to keep its memory bounded, and to remove the sandbox without reaching out.

#include <fmt/format.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "fake_contract.hpp"
#include "fake_run.hpp"

namespace fake_vesk {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

void join_parents_group() {
    if (::setpgid(0, ::getpgid(::getppid())) != 0) {
        fail("cannot join the suite's process group");
    }
    trace("left_group", "yes");
}

/// A daemon in a session of its own that sleeps far past any limit, its pid in the trace.
void start_daemon() {
    const pid_t pid = ::fork();
    if (pid < 0) {
        fail("cannot fork");
    }
    if (pid == 0) {
        ::setsid();
        for (;;) {
            ::pause();
        }
    }
    trace("daemon_pid", std::to_string(pid));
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

}  // namespace

void act_hostile(const Run& run) {
    switch (run.knobs.hostility) {
        case Hostility::none:
            return;
        case Hostility::leaves_group:
            join_parents_group();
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
    }
}

}  // namespace fake_vesk
