// The read-only view of the host through the new mount API (Linux 5.12: mount_setattr), by its
// system calls: glibc 2.36 wraps them only in a header that clashes with the kernel's.
#include <fcntl.h>
#include <linux/mount.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "host_view.hpp"

namespace support {
namespace {

/// Sets and clears mount attributes on the mount at `path`, and on every mount beneath it with
/// `recursive`.
int set_mount_attributes(const char* path, bool recursive, std::uint64_t set,
                         std::uint64_t clear) noexcept {
    mount_attr attributes{};
    attributes.attr_set = set;
    attributes.attr_clr = clear;
    const unsigned flags = recursive ? AT_RECURSIVE : 0U;
    return ::syscall(SYS_mount_setattr, AT_FDCWD, path, flags, &attributes, sizeof attributes) == 0
               ? 0
               : errno;
}

/// The devices a product finds in its /dev, bound from the host's: the ones every program may
/// expect. Nothing else (no terminal, no disk, no other process's pseudo-terminal) is there.
constexpr std::array<const char*, 5> k_devices = {"null", "zero", "full", "random", "urandom"};

/// The links every program may expect in /dev.
struct DevLink {
    const char* name;
    const char* target;
};
constexpr std::array<DevLink, 4> k_dev_links = {{{"fd", "/proc/self/fd"},
                                                 {"stdin", "/proc/self/fd/0"},
                                                 {"stdout", "/proc/self/fd/1"},
                                                 {"stderr", "/proc/self/fd/2"}}};

/// Copies `a` then `b` into `out` (room for both and the NUL); no allocation.
template <std::size_t N>
void join(std::array<char, N>& out, const char* a, const char* b) noexcept {
    std::size_t at = 0;
    for (const char* part : {a, b}) {
        for (; *part != '\0' && at + 1 < N; ++part) {
            out[at++] = *part;
        }
    }
    out[at] = '\0';
}

/// Detached copies of the host's devices, taken before the new /dev covers them. A device the
/// host lacks stays -1 and is left out of the view.
struct DeviceTrees {
    std::array<int, k_devices.size()> fds{};

    DeviceTrees() noexcept { fds.fill(-1); }
    DeviceTrees(const DeviceTrees&) = delete;
    DeviceTrees& operator=(const DeviceTrees&) = delete;
    ~DeviceTrees() {
        for (const int fd : fds) {
            if (fd >= 0) {
                ::close(fd);  // a detached mount goes with its last descriptor
            }
        }
    }

    int take() noexcept {
        for (std::size_t i = 0; i < k_devices.size(); ++i) {
            std::array<char, 32> path{};
            join(path, "/dev/", k_devices[i]);
            const long fd = ::syscall(SYS_open_tree, AT_FDCWD, path.data(),
                                      OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC);
            if (fd < 0 && errno != ENOENT) {
                return errno;
            }
            fds[i] = static_cast<int>(fd);
        }
        return 0;
    }
};

/// A tmpfs on /dev with the host's devices bound into it and the usual links, then read-only: a
/// product can neither add a device nor reach one of the host's through it.
int mount_own_dev() noexcept {
    DeviceTrees devices;
    if (const int error = devices.take(); error != 0) {
        return error;
    }
    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC,
                "mode=0755,size=16k,nr_inodes=64") != 0) {
        return errno;
    }
    for (std::size_t i = 0; i < k_devices.size(); ++i) {
        if (devices.fds[i] < 0) {
            continue;
        }
        std::array<char, 32> path{};
        join(path, "/dev/", k_devices[i]);
        const int placeholder = ::open(path.data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (placeholder < 0) {
            return errno;
        }
        ::close(placeholder);
        if (::syscall(SYS_move_mount, devices.fds[i], "", AT_FDCWD, path.data(),
                      MOVE_MOUNT_F_EMPTY_PATH) != 0) {
            return errno;
        }
    }
    for (const DevLink& link : k_dev_links) {
        std::array<char, 32> path{};
        join(path, "/dev/", link.name);
        if (::symlink(link.target, path.data()) != 0) {
            return errno;
        }
    }
    return set_mount_attributes("/dev", false, MOUNT_ATTR_RDONLY, 0);
}

}  // namespace

const char* host_view_step_name(HostViewStep step) noexcept {
    switch (step) {
        case HostViewStep::none:
            return "none";
        case HostViewStep::private_mounts:
            return "make the mounts private";
        case HostViewStep::bind_writable:
            return "bind a writable directory";
        case HostViewStep::read_only:
            return "make the host read-only";
        case HostViewStep::writable_again:
            return "make a writable directory writable";
        case HostViewStep::own_dev:
            return "mount a /dev of its own";
        case HostViewStep::own_proc:
            return "mount a /proc of its own";
    }
    return "an unknown step";
}

HostView::HostView(const std::vector<std::filesystem::path>& writable_dirs) {
    m_writable_dirs.reserve(writable_dirs.size());
    for (const std::filesystem::path& dir : writable_dirs) {
        m_writable_dirs.push_back(dir.string());
    }
}

int HostView::enter(bool own_proc, HostViewStep& failed) const noexcept {
    const auto step = [&failed](HostViewStep which, int error) {
        if (error != 0) {
            failed = which;
        }
        return error;
    };
    // Slave, not private: the host's later mounts still reach the view, and nothing made in the
    // view reaches the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) {
        return step(HostViewStep::private_mounts, errno);
    }
    // mount_setattr takes only the root of a mount: each writable directory becomes one.
    for (const std::string& dir : m_writable_dirs) {
        if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            return step(HostViewStep::bind_writable, errno);
        }
    }
    if (const int error = set_mount_attributes("/", true, MOUNT_ATTR_RDONLY | MOUNT_ATTR_NOSUID, 0);
        error != 0) {
        return step(HostViewStep::read_only, error);
    }
    for (const std::string& dir : m_writable_dirs) {
        // EPERM: a mount the host itself holds read-only, locked so by the kernel in a user
        // namespace; it stays as the host has it, which is what the product could do there
        // anyway.
        if (const int error = set_mount_attributes(dir.c_str(), true, 0, MOUNT_ATTR_RDONLY);
            error != 0 && error != EPERM) {
            return step(HostViewStep::writable_again, error);
        }
    }
    if (const int error = mount_own_dev(); error != 0) {
        return step(HostViewStep::own_dev, error);
    }
    if (own_proc && ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        return step(HostViewStep::own_proc, errno);
    }
    return 0;
}

}  // namespace support
