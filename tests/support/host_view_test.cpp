// The view of the host entered on its own, in a forked child's mount namespace of its own (root
// only, as no user namespace is made here): every mount read-only and without set-user-ID but
// the writable directory, and a /dev of its own, read-only too, that holds the five devices
// bound from the host's and the links to the descriptors, nothing else.

#include "host_view.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <string>

#include "containment.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;

/// The exit code of a child that could not make a mount namespace of its own.
constexpr int k_no_mount_namespace = 5;
/// A child whose entering failed exits with this plus the step that failed.
constexpr int k_step_failed = 20;

/// Whether a file can be made in `dir`, else the errno; the file goes again at once.
int make_file_in(const fs::path& dir) {
    const fs::path file = dir / "made-in-the-view";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    ::unlink(file.c_str());
    return 0;
}

bool has_flags(const char* path, unsigned long flags) {
    struct statvfs info {};
    return ::statvfs(path, &info) == 0 && (info.f_flag & flags) == flags;
}

/// What /dev holds, by name.
std::set<std::string> dev_names() {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator("/dev")) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

/// Enters the view with `writable` in a mount namespace of its own and checks it: 0, or which
/// check failed.
int check_view(const fs::path& writable, const fs::path& other) {
    if (::unshare(CLONE_NEWNS) != 0) {
        return k_no_mount_namespace;
    }
    HostViewStep failed = HostViewStep::none;
    if (HostView({writable}).enter(false, failed) != 0) {
        return k_step_failed + static_cast<int>(failed);
    }
    if (make_file_in(other) != EROFS || !has_flags(other.c_str(), ST_RDONLY | ST_NOSUID)) {
        return 1;
    }
    if (make_file_in(writable) != 0) {
        return 2;
    }
    const std::set<std::string> expected = {"null", "zero",  "full",   "random", "urandom",
                                            "fd",   "stdin", "stdout", "stderr"};
    if (dev_names() != expected) {
        return 3;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const bool written = null >= 0 && ::write(null, "x", 1) == 1;
    if (null >= 0) {
        ::close(null);
    }
    if (!written) {
        return 4;
    }
    if (make_file_in("/dev") != EROFS || !has_flags("/dev", ST_RDONLY | ST_NOSUID | ST_NOEXEC)) {
        return 6;
    }
    char target[64] = {};
    if (::readlink("/dev/stdout", target, sizeof target - 1) < 0 ||
        std::string(target) != "/proc/self/fd/1") {
        return 7;
    }
    return 0;
}

TEST(HostView, IsReadOnlyButTheWritableDirectoryWithADevOfItsOwn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: no mount namespace without a user namespace";
    }
    const TempDir writable = TempDir::create("support-host-view-");
    const TempDir other = TempDir::create("support-host-view-other-");
    const int end = testing::run_in_plain_child(
        k_safety_net, [&] { return check_view(writable.path(), other.path()); });
    if (end == k_no_mount_namespace) {
        GTEST_SKIP() << "no mount namespace can be made here";
    }
    // In a chroot the root is no mount, so its mounts cannot be made a slave of the host's: the
    // probe finds the same and runs products without the view, saying so.
    if (end == k_step_failed + static_cast<int>(HostViewStep::private_mounts) &&
        !isolation().host_view) {
        GTEST_SKIP() << "the host's mounts cannot be made private here (a chroot, say); the "
                        "probe gives products no read-only view either";
    }
    EXPECT_EQ(end, 0) << "1: another directory is writable or allows set-user-ID; 2: the "
                         "writable directory is not; 3: /dev holds other names; 4: /dev/null "
                         "takes no write; 6: /dev is writable or allows set-user-ID or exec; 7: "
                         "/dev/stdout links elsewhere; 20 + n: step n failed";
}

}  // namespace
}  // namespace support
