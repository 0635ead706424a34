// A write confinement where the kernel refuses a call or lacks a device: a rule set or a rule
// that cannot be made is an error that says which, a device that cannot be opened is one too,
// unless it is not there at all (a container may have no /dev/tty); and a kernel that knows no
// flags of landlock_restrict_self (before Linux 6.15) still confines. Each row runs in a forked
// child whose seccomp filter makes the call fail, or whose mount namespace lacks the devices.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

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
    EXPECT_EQ(end, 0) << "1: no rule set, 2: the build threw, 3: no empty /dev, 4: /dev not empty";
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

}  // namespace
}  // namespace support
