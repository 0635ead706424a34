// A write confinement where the kernel refuses a call or lacks a device: a rule set or a rule
// that cannot be made is an error that says which, a device that cannot be opened is one too,
// unless it is not there at all (a container's /dev may lack any); and a kernel that knows no
// flags of landlock_restrict_self (before Linux 6.15) still confines; the ABI is what any kernel
// answers, and a rule set for it confines. Each row runs in a forked child whose seccomp filter
// makes the call fail (or hands it to a supervisor that answers in the kernel's place), or whose
// mount namespace lacks the devices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <stddef.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include "containment.hpp"
#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

namespace fs = std::filesystem;
using test_common::k_safety_net;
using testing::RefusedCall;

/// Reads what a child wrote to `from` until it closed it.
std::string read_all(int from) {
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(from, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

struct RefusedRow {
    const char* name;
    std::vector<RefusedCall> refused;
    /// What the build throws, with {dir} for the directory made writable.
    std::string error;
};

/// A failed row names itself, not its bytes.
void PrintTo(const RefusedRow& row, std::ostream* out) {
    *out << row.name;
}

class WriteConfinementRefused : public ::testing::TestWithParam<RefusedRow> {
  protected:
    void SetUp() override {
        // Probed here, before any filter: the children ask what the parent knows already.
        if (landlock_abi() == 0) {
            GTEST_SKIP() << "the kernel offers no Landlock, or it is switched off";
        }
    }
};

TEST_P(WriteConfinementRefused, BuildSaysWhatCouldNotBeDone) {
    const RefusedRow& row = GetParam();
    const TempDir dir = TempDir::create("support-confinement-refused-");
    PipeEnds report = make_cloexec_pipe();
    const int end = testing::run_refusing(row.refused, k_safety_net, [&] {
        std::string what = "built";
        try {
            (void)WriteConfinement::build({dir.path()});
        } catch (const std::system_error& e) {
            what = std::string(e.what()) + " [" + std::to_string(e.code().value()) + "]";
        }
        return write_all(report.write.get(), what) == 0 ? 0 : 1;
    });
    report.write.reset();
    ASSERT_EQ(end, 0) << "77: no filter, 79: the build threw something else, -1: it did not end";
    std::string expected = row.error;
    if (const auto at = expected.find("{dir}"); at != std::string::npos) {
        expected.replace(at, 5, dir.path().string());
    }
    EXPECT_EQ(read_all(report.read.get()), expected);
}

std::string because(int error) {
    return ": " + std::generic_category().message(error) + " [" + std::to_string(error) + "]";
}

INSTANTIATE_TEST_SUITE_P(
    Table, WriteConfinementRefused,
    ::testing::Values(
        // The version probe passes a flag; making a rule set passes none.
        RefusedRow{"rule_set_cannot_be_made",
                   {{SYS_landlock_create_ruleset, EMFILE, 2, ~0U, 0}},
                   "cannot confine writes: landlock_create_ruleset" + because(EMFILE)},
        RefusedRow{"rule_cannot_be_added",
                   {{SYS_landlock_add_rule, ENOMEM}},
                   "cannot confine writes to '{dir}': landlock_add_rule" + because(ENOMEM)},
        // Directories are opened with O_DIRECTORY, the devices without it.
        RefusedRow{"device_cannot_be_opened",
                   {{SYS_openat, EACCES, 2, O_PATH | O_DIRECTORY, O_PATH}},
                   "cannot confine writes to '/dev/null': cannot open it" + because(EACCES)}),
    [](const ::testing::TestParamInfo<RefusedRow>& row) { return std::string(row.param.name); });

/// Without the devices (a container's /dev may lack any of them) there is nothing to allow on
/// them, and the rule set is built all the same.
TEST(WriteConfinementDevices, MissingDevicesAreNoError) {
    if (landlock_abi() == 0) {
        GTEST_SKIP() << "the kernel offers no Landlock, or it is switched off";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "an empty /dev of its own needs root";
    }
    const TempDir dir = TempDir::create("support-confinement-refused-");
    const int end = testing::run_in_plain_child(k_safety_net, [&] {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) != 0) {
            return 3;
        }
        if (fs::exists("/dev/null")) {
            return 4;
        }
        try {
            return WriteConfinement::build({dir.path()}).has_value() ? 0 : 1;
        } catch (const std::system_error&) {
            return 2;
        }
    });
    if (end == 3) {
        // A chroot's root, for one, is no mount point that can be made private.
        GTEST_SKIP() << "no mount namespace with an empty /dev of its own here";
    }
    EXPECT_EQ(end, 0) << "1: no rule set, 2: the build threw, 4: /dev not empty";
}

/// A kernel before Linux 6.15 knows no flag of landlock_restrict_self and refuses any with
/// EINVAL; the confinement asks for none, so it confines there too.
TEST(WriteConfinementDevices, ConfinesWhereTheKernelKnowsNoRestrictFlags) {
    if (landlock_abi() == 0) {
        GTEST_SKIP() << "the kernel offers no Landlock, or it is switched off";
    }
    const TempDir dir = TempDir::create("support-confinement-refused-");
    fs::create_directory(dir.path() / "inside");
    const auto confinement = WriteConfinement::build({dir.path() / "inside"});
    ASSERT_TRUE(confinement.has_value());
    std::vector<RefusedCall> any_flag;
    for (unsigned bit = 0; bit < 32; ++bit) {
        any_flag.push_back({SYS_landlock_restrict_self, EINVAL, 1, 1U << bit, 1U << bit});
    }
    const fs::path inside = dir.path() / "inside" / "file";
    const fs::path outside = dir.path() / "outside";
    const int end = testing::run_refusing(any_flag, k_safety_net, [&] {
        if (const int error = confinement->restrict_self(); error != 0) {
            return error == EINVAL ? 1 : 2;
        }
        const UniqueFd in(::open(inside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        const UniqueFd out(::open(outside.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        return in && !out && errno == EACCES ? 0 : 3;
    });
    EXPECT_EQ(end, 0) << "1: refused for a flag, 2: refused otherwise, 3: not confined";
    EXPECT_FALSE(fs::exists(outside));
}

/// Installs a filter on this process, inherited by what it starts, that hands Landlock's version
/// probe to a supervisor; the descriptor the supervisor listens on, or -1.
int hold_version_probes() {
    const RefusedCall probe{SYS_landlock_create_ruleset, 0, 2, ~std::uint32_t{0},
                            LANDLOCK_CREATE_RULESET_VERSION};
    return testing::hold_calls({&probe, 1});
}

/// What a kernel answers Landlock's version probe: a version, or an errno.
struct KernelAnswer {
    const char* name;
    long version;
    int error;
    /// What the suite's helper prints for it.
    const char* reported;
    /// How the containment summary ends for it.
    const char* summary_end;
};

void PrintTo(const KernelAnswer& answer, std::ostream* out) {
    *out << answer.name;
}

class LandlockAbiOfAnyKernel : public ::testing::TestWithParam<KernelAnswer> {
  protected:
    void SetUp() override {
        if (containment_switched_off("landlock")) {
            GTEST_SKIP() << "FILE_DROP_SUITE_CONTAINMENT_OFF turns Landlock off";
        }
    }

    /// Runs the suite's helper with `args` where the kernel gives the row's answer to the version
    /// probe (a supervisor answers in its place), so that kernels other than this one are shown
    /// too; what it printed, or the test's failure.
    std::string helper_prints(const std::vector<std::string>& args) const;
};

std::string LandlockAbiOfAnyKernel::helper_prints(const std::vector<std::string>& args) const {
    const KernelAnswer& answer = GetParam();
    std::vector<char*> argv = {const_cast<char*>(REPORT_WRITE_CONFINEMENT_PATH)};
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    PipeEnds output = make_cloexec_pipe();
    const int end = testing::run_in_plain_child(k_safety_net, [&]() -> int {
        const UniqueFd listener(hold_version_probes());
        if (!listener) {
            return testing::k_no_filter;
        }
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::dup2(output.write.get(), STDOUT_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        if (helper < 0) {
            return 3;
        }
        const UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, helper, 0)));
        for (bool answered = false; !answered;) {
            pollfd fds[] = {{listener.get(), POLLIN, 0}, {ended.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return 4;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                seccomp_notif notice{};
                if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &notice) != 0) {
                    return 4;
                }
                seccomp_notif_resp reply{};
                reply.id = notice.id;
                reply.val = answer.version;
                reply.error = -answer.error;
                // A helper that ended meanwhile has no call left to answer.
                (void)::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &reply);
                continue;
            }
            answered = (fds[1].revents & POLLIN) != 0 || !ended;
        }
        int status = 0;
        while (::waitpid(helper, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
    });
    output.write.reset();
    EXPECT_EQ(end, 0) << "77: no filter, 3: no helper, 4: no supervisor, 5: the helper was "
                         "killed, else the helper's exit code";
    return read_all(output.read.get());
}

TEST_P(LandlockAbiOfAnyKernel, IsTheVersionTheKernelGives) {
    const KernelAnswer& answer = GetParam();
    EXPECT_EQ(helper_prints({"abi"}), answer.reported);
    const std::string summary = helper_prints({"summary"});
    EXPECT_TRUE(summary.ends_with(std::string(answer.summary_end) + "\n")) << summary;
}

/// A rule set built for an older ABI than this kernel's names only what that ABI knows, and is
/// made and confines all the same: no rule allows a right the rule set does not handle, which
/// any kernel refuses.
TEST_P(LandlockAbiOfAnyKernel, ConfinesWritesAsThatKernelWould) {
    const KernelAnswer& answer = GetParam();
    if (answer.version > landlock_abi()) {
        GTEST_SKIP() << "this kernel offers Landlock ABI " << landlock_abi() << " only";
    }
    const TempDir dir = TempDir::create("support-confinement-refused-");
    const fs::path inside = dir.path() / "inside";
    fs::create_directory(inside);
    const std::string in = (inside / "file").string();
    const std::string out = (dir.path() / "outside").string();
    EXPECT_EQ(helper_prints({"confine", inside.string(), in, out}),
              answer.version > 0 ? in + ": 0\n" + out + ": EACCES\n"
                                 : "unconfined\n" + in + ": 0\n" + out + ": 0\n");
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, LandlockAbiOfAnyKernel,
    ::testing::Values(
        KernelAnswer{"abi_1_of_linux_5_13", 1, 0, "abi 1\n",
                     "; writes are confined to the sandbox (Landlock ABI 1; not confined by "
                     "Landlock: TCP, device ioctls, signals, abstract and path Unix sockets)"},
        KernelAnswer{"abi_3_of_linux_6_2", 3, 0, "abi 3\n",
                     "; writes are confined to the sandbox (Landlock ABI 3; not confined by "
                     "Landlock: TCP, device ioctls, signals, abstract and path Unix sockets)"},
        KernelAnswer{"abi_4_with_tcp", 4, 0, "abi 4\n",
                     "; writes are confined to the sandbox (Landlock ABI 4; not confined by "
                     "Landlock: device ioctls, signals, abstract and path Unix sockets)"},
        KernelAnswer{"abi_5_with_device_ioctls", 5, 0, "abi 5\n",
                     "; writes are confined to the sandbox (Landlock ABI 5; not confined by "
                     "Landlock: signals, abstract and path Unix sockets)"},
        KernelAnswer{"abi_6_with_scopes", 6, 0, "abi 6\n",
                     "; writes are confined to the sandbox (Landlock ABI 6; not confined by "
                     "Landlock: path Unix sockets)"},
        KernelAnswer{"abi_9_with_path_sockets", 9, 0, "abi 9\n",
                     "; writes are confined to the sandbox (Landlock ABI 9; so are TCP, device "
                     "ioctls, signals and Unix sockets)"},
        KernelAnswer{"before_linux_5_13", -1, ENOSYS, "abi 0\n",
                     "; writes are not confined (no Landlock here)"},
        KernelAnswer{"not_enabled_at_boot", -1, EOPNOTSUPP, "abi 0\n",
                     "; writes are not confined (no Landlock here)"}),
    [](const ::testing::TestParamInfo<KernelAnswer>& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace support
