#include "sandbox_fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;

constexpr uid_t k_nobody = 65534;

// A program that never asks, as every unit-test program, keeps its sandboxes on disk.
TEST(SandboxFs, AProgramThatNeverAskedKeepsDirectoriesOnDisk) {
    EXPECT_EQ(sandbox_fs_state(), SandboxFsState::not_asked);
    EXPECT_EQ(sandbox_fs_summary(),
              "sandboxes are directories in TMPDIR (no file system of their own asked for)");
    const TempDir dir = TempDir::create("sandbox-fs-test-");
    struct stat own {};
    struct stat parent {};
    ASSERT_EQ(::stat(dir.path().c_str(), &own), 0);
    ASSERT_EQ(::stat(dir.path().parent_path().c_str(), &parent), 0);
    EXPECT_EQ(own.st_dev, parent.st_dev);
    EXPECT_FALSE(dir.own_file_system_use().has_value());
}

// Asked for a file system of its own without the namespace the start-up enters, the directory
// is refused rather than mounted in whatever namespace the process is in, the host's included:
// here a private one of the child's own, so that a mount made wrongly stays there.
TEST(SandboxFs, WithoutItsNamespaceNoFileSystemIsMounted) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root could mount at all";
    }
    const TempDir root = TempDir::create("sandbox-fs-root-");
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return 2;
        }
        ::setenv("TMPDIR", root.path().c_str(), 1);
        try {
            static_cast<void>(TempDir::create("sandbox-fs-test-", OwnFileSystem::yes));
        } catch (const std::system_error& error) {
            return error.code() == std::errc::operation_not_permitted ? 0 : 3;
        }
        return 1;
    });
    if (end == 2) {
        GTEST_SKIP() << "no private mount namespace here";
    }
    EXPECT_EQ(end, 0) << "1: mounted; 3: refused with another error";
    EXPECT_TRUE(fs::is_empty(root.path()));
}

/// What a child found wrong, by its exit code.
enum Step : int {
    ok = 0,
    cannot_become_nobody = 2,
    not_in_force,
    not_a_mount,
    wrong_mode_or_owner,
    data_not_refused,
    data_past_the_bound,
    data_not_said_full,
    entries_not_refused,
    entries_past_the_bound,
    entries_not_said_full,
    removal_left_something,
    directory_still_there,
    permissions_bypassed,
};

/// Whether an ordinary user, in the user namespace the start-up gave it, still meets the
/// permissions of its own files: a directory without any takes no new entry.
bool permissions_hold(const fs::path& dir) {
    const fs::path locked = dir / "locked";
    if (::mkdir(locked.c_str(), 0) != 0) {
        return false;
    }
    const int fd = ::open((locked / "entry").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool refused = fd < 0 && errno == EACCES;
    if (fd >= 0) {
        ::close(fd);
    }
    return refused && ::rmdir(locked.c_str()) == 0;
}

/// Writes 1 MiB at a time to a new file in `dir` until the file system refuses: how much went.
std::uint64_t write_until_refused(const fs::path& dir, int& error) {
    const UniqueFd file(::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string chunk(std::size_t{1} << 20, 'f');
    std::uint64_t written = 0;
    error = file ? 0 : errno;
    while (error == 0 && written <= k_sandbox_fs_bytes) {
        const ssize_t done = ::write(file.get(), chunk.data(), chunk.size());
        if (done < 0) {
            error = errno;
        } else {
            written += static_cast<std::uint64_t>(done);
        }
    }
    return written;
}

/// Makes empty files in `dir` until the file system refuses one: how many went.
std::uint64_t make_until_refused(const fs::path& dir, int& error) {
    std::uint64_t made = 0;
    error = 0;
    while (error == 0 && made <= k_sandbox_fs_entries) {
        const int fd = ::open((dir / std::to_string(made)).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
        } else {
            ::close(fd);  // only the entry counts
            ++made;
        }
    }
    return made;
}

/// A sandbox on a file system of its own: a mount of its own, the owner's alone, bounded in data
/// and entries, said full at each bound, and gone, directory on disk and all, after its removal.
int check_own_file_system() {
    enter_sandbox_mount_namespace(KeepOnDisk::no);
    if (sandbox_fs_state() != SandboxFsState::in_force) {
        return not_in_force;
    }
    for (const bool entries : {false, true}) {
        TempDir dir = TempDir::create("sandbox-fs-test-", OwnFileSystem::yes);
        const fs::path path = dir.path();
        struct stat own {};
        struct stat parent {};
        if (::stat(path.c_str(), &own) != 0 || ::stat(path.parent_path().c_str(), &parent) != 0 ||
            own.st_dev == parent.st_dev) {
            return not_a_mount;
        }
        if ((own.st_mode & 07777) != S_IRWXU || own.st_uid != ::geteuid()) {
            return wrong_mode_or_owner;
        }
        if (::geteuid() != 0 && !permissions_hold(path)) {
            return permissions_bypassed;
        }
        int error = 0;
        if (!entries) {
            const std::uint64_t written = write_until_refused(path, error);
            if (error != ENOSPC) {
                return data_not_refused;
            }
            if (written > k_sandbox_fs_bytes) {
                return data_past_the_bound;
            }
            const auto use = dir.own_file_system_use();
            if (!use || !use->bytes_full || use->bytes < written) {
                return data_not_said_full;
            }
        } else {
            const std::uint64_t made = make_until_refused(path, error);
            if (error != ENOSPC) {
                return entries_not_refused;
            }
            if (made >= k_sandbox_fs_entries) {
                return entries_past_the_bound;
            }
            const auto use = dir.own_file_system_use();
            if (!use || !use->entries_full || use->entries <= made) {
                return entries_not_said_full;
            }
        }
        const RemovalReport removal = dir.remove_within(RemovalBounds{});
        if (!removal.left.empty() || removal.removed == 0) {
            return removal_left_something;
        }
        if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) {
            return directory_still_there;
        }
    }
    return ok;
}

class SandboxFsOwn : public ::testing::TestWithParam<bool> {};

// As root (a plain mount namespace) and as an ordinary user (with a user namespace of its own).
TEST_P(SandboxFsOwn, IsBoundedSaidFullAndGoesWithItsUnmount) {
    const bool as_nobody = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root, to run as root or as the user nobody";
    }
    if (as_nobody && !testing::user_namespaces_for_nobody()) {
        GTEST_SKIP() << "the user nobody cannot make user namespaces here";
    }
    if (!as_nobody && !testing::private_mount_namespaces_here()) {
        GTEST_SKIP() << "root's mounts cannot be made slaves here (a chroot, say): "
                        "SandboxFsInAChroot covers the refusal";
    }
    const TempDir root = TempDir::create("sandbox-fs-root-");
    ASSERT_EQ(::chown(root.path().c_str(), k_nobody, k_nobody), 0);
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        if (as_nobody && !testing::become_user(k_nobody)) {
            return static_cast<int>(cannot_become_nobody);
        }
        ::setenv("TMPDIR", root.path().c_str(), 1);
        return check_own_file_system();
    });
    EXPECT_EQ(end, ok) << "see enum Step";
    EXPECT_TRUE(fs::is_empty(root.path()));
}

INSTANTIATE_TEST_SUITE_P(Users, SandboxFsOwn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& row) {
                             return row.param ? std::string("as_nobody") : std::string("as_root");
                         });

/// Whether the summary a child gives after entering is `expected`: 0, or 1 when it is another.
int summary_is(const std::string& expected) {
    const std::string summary = sandbox_fs_summary();
    if (summary == expected) {
        return 0;
    }
    std::fprintf(stderr, "the summary: %s\n", summary.c_str());
    return 1;
}

// With FILE_DROP_SUITE_KEEP_FAILED=1 a kept sandbox must outlive the suite's mount namespace:
// nothing is unshared, and the summary says why sandboxes stay on disk.
TEST(SandboxFs, KeptOnDiskIsSaid) {
    const int end = testing::run_in_plain_child(k_safety_net, [] {
        enter_sandbox_mount_namespace(KeepOnDisk::yes);
        if (sandbox_fs_state() != SandboxFsState::kept_on_disk) {
            return 2;
        }
        return summary_is(
            "sandboxes are directories in TMPDIR (FILE_DROP_SUITE_KEEP_FAILED=1 keeps them on "
            "disk)");
    });
    EXPECT_EQ(end, 0);
}

/// How a fresh machine's chroot refuses a mount namespace that could be used, by the user.
struct ChrootRefusal {
    const char* name;
    bool as_nobody;
    const char* why;
};

class SandboxFsInAChroot : public ::testing::TestWithParam<ChrootRefusal> {};

// In a chroot root's mounts cannot be made slaves (its root is no mount's root), and an ordinary
// user gets no user namespace at all: sandboxes stay on disk, and the summary names the call
// and its error.
TEST_P(SandboxFsInAChroot, IsRefusedWithTheCallAndItsError) {
    const ChrootRefusal& row = GetParam();
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a chroot needs root";
    }
    const TempDir jail = TempDir::create("sandbox-fs-jail-");
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        if (::chroot(jail.path().c_str()) != 0 || ::chdir("/") != 0) {
            return 2;
        }
        if (row.as_nobody && !testing::become_user(k_nobody)) {
            return 3;
        }
        enter_sandbox_mount_namespace(KeepOnDisk::no);
        if (sandbox_fs_state() != SandboxFsState::refused) {
            return 4;
        }
        return summary_is(
            std::string("sandboxes are directories in TMPDIR (no file system of their own here: ") +
            row.why + ")");
    });
    EXPECT_EQ(end, 0) << "1: another summary; 2: no chroot; 3: cannot become nobody; 4: not "
                         "refused";
}

INSTANTIATE_TEST_SUITE_P(
    Users, SandboxFsInAChroot,
    ::testing::Values(ChrootRefusal{"as_root", false,
                                    "mount(\"/\", MS_REC|MS_SLAVE): Invalid argument"},
                      ChrootRefusal{"as_nobody", true,
                                    "unshare(CLONE_NEWUSER|CLONE_NEWNS): Operation not "
                                    "permitted"}),
    [](const ::testing::TestParamInfo<ChrootRefusal>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
