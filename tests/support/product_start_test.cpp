// What the product's process does between its creation and its exec, where the runner's state is
// unusual: its standard streams closed, errno left at EINTR, a file-size limit already in force,
// or a step that the kernel refuses. Each case runs the runner in a forked child of ours, whose
// descriptors, limits and seccomp filter it may change for good.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "child_process.hpp"
#include "command.hpp"
#include "containment.hpp"
#include "refused_calls.hpp"
#include "temp_dir.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "text.hpp"
#include "unique_fd.hpp"
#include "write_confinement.hpp"

namespace support {
namespace {

using test_common::k_generous_limit;
using test_common::k_safety_net;
using testing::RefusedCall;
using testing::run_in_plain_child;
using testing::run_refusing;

/// Exit codes of the forked children below, besides 0 for a right outcome.
enum Wrong : int {
    did_not_throw = 1,
    wrong_error = 2,
    wrong_outcome = 3,
    cannot_prepare = 4,
};

/// Reads `fd` to its end.
std::string read_to_end(int fd) {
    std::string bytes;
    char buffer[256];
    for (ssize_t got = 0; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

// A suite started with some of its standard streams closed gets its report pipe, and the
// product's streams, at 0, 1 or 2. Placing the product's streams as 0, 1 and 2 must neither cut
// the runner off from what the product's process says (its exec's failure above all) nor put
// one stream's source in another's place. `closed` are the descriptors closed before the run;
// the report pipe takes the two lowest free ones, its writing end the second.
struct ClosedStreamsRow {
    const char* name;
    std::vector<int> closed;
    /// Where the product's input and output are then copied to, crossing their places (the
    /// output's source is where the input goes); -1: left where they were opened, above 2.
    int input_at = -1;
    int output_at = -1;
};

void PrintTo(const ClosedStreamsRow& row, std::ostream* out) {
    *out << row.name;
}

/// The product's input (/dev/null) and output (a pipe) laid out as `row` says, in a forked child.
struct LaidOutStreams {
    UniqueFd input;
    PipeEnds output;
    int input_fd = -1;   ///< where the product's input is now
    int output_fd = -1;  ///< where its output is now
};

std::optional<LaidOutStreams> lay_out(const ClosedStreamsRow& row) {
    static_cast<void>(pid_namespaces_available());  // probed now, not once they are closed
    LaidOutStreams streams{UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
                           make_cloexec_pipe()};
    if (!streams.input.valid() || streams.input.get() < 3 || streams.output.read.get() < 3) {
        return std::nullopt;
    }
    for (const int fd : row.closed) {
        ::close(fd);
    }
    streams.input_fd =
        row.input_at >= 0 ? ::dup2(streams.input.get(), row.input_at) : streams.input.get();
    streams.output_fd = row.output_at >= 0 ? ::dup2(streams.output.write.get(), row.output_at)
                                           : streams.output.write.get();
    if (streams.input_fd < 0 || streams.output_fd < 0) {
        return std::nullopt;
    }
    return streams;
}

SpawnRequest request_for(const LaidOutStreams& streams, bool own_namespace) {
    SpawnRequest request;
    request.stdin_fd = streams.input_fd;
    request.stdout_fd = streams.output_fd;
    request.stderr_fd = streams.output_fd;
    request.pid_namespace = own_namespace;
    return request;
}

class ProductStartWithClosedStreams : public ::testing::TestWithParam<ClosedStreamsRow> {};

TEST_P(ProductStartWithClosedStreams, StillReportsAnExecThatFailsAndRunsOneThatDoesNot) {
    const ClosedStreamsRow& row = GetParam();
    for (const bool own_namespace : {false, true}) {
        SCOPED_TRACE(own_namespace ? "in a namespace" : "as a direct child");
        const int end = run_in_plain_child(k_safety_net, [&row, own_namespace] {
            std::optional<LaidOutStreams> streams = lay_out(row);
            if (!streams) {
                return int{cannot_prepare};
            }
            SpawnRequest request = request_for(*streams, own_namespace);
            request.program = "/nonexistent/support-product";
            try {
                const ChildProcess child = ChildProcess::spawn(request);
                return int{did_not_throw};
            } catch (const std::system_error& e) {
                if (e.code() != std::errc::no_such_file_or_directory) {
                    return int{wrong_error};
                }
            }
            request.program = "/bin/sh";
            request.args = {"-c", "echo ran"};
            ChildProcess child = ChildProcess::spawn(request);
            // Only the product may hold the output, or it never ends: its copy too.
            streams->output.write.reset();
            if (row.output_at >= 0) {
                ::close(streams->output_fd);
            }
            const std::string said = read_to_end(streams->output.read.get());
            const ExitStatus status = child.reap();
            return status.exit_code == 0 && said == "ran\n" ? 0 : int{wrong_outcome};
        });
        EXPECT_EQ(end, 0) << "1: no error, 2: another error, 3: the run went wrong";
    }
}

// A stream's source or the report pipe at 0, 1 or 2 that cannot be copied above 2 (out of
// descriptors) is the run's error with that reason: neither a stream read from a descriptor
// that is none, nor a product started with nobody to hear whether its exec failed.
TEST_P(ProductStartWithClosedStreams, ACopyAboveTwoThatCannotBeMadeIsTheRunsError) {
    const ClosedStreamsRow& row = GetParam();
    const RefusedCall refused[] = {{SYS_fcntl, EMFILE, 1, ~0U, F_DUPFD_CLOEXEC}};
    for (const bool own_namespace : {false, true}) {
        SCOPED_TRACE(own_namespace ? "in a namespace" : "as a direct child");
        const int end = run_refusing(refused, k_safety_net, [&row, own_namespace] {
            const std::optional<LaidOutStreams> streams = lay_out(row);
            if (!streams) {
                return int{cannot_prepare};
            }
            SpawnRequest request = request_for(*streams, own_namespace);
            request.program = "/bin/true";
            try {
                const ChildProcess child = ChildProcess::spawn(request);
                return int{did_not_throw};
            } catch (const std::system_error& e) {
                return e.code() == std::errc::too_many_files_open ? 0 : int{wrong_error};
            }
        });
        EXPECT_EQ(end, 0) << "1: no error, 2: another error";
    }
}

// A stream that cannot be placed as 0, 1 or 2 (the kernel refuses the copy) is the run's error
// with that reason, at once: the product never runs with a stream left where it was, and the
// copy is not tried again for ever.
TEST(ProductStart, AStreamThatCannotBePlacedIsTheRunsError) {
    // dup3 as well: where the C library copies with it.
    const RefusedCall refused[] = {{SYS_dup2, EBUSY}, {SYS_dup3, EBUSY}};
    for (const bool own_namespace : {false, true}) {
        SCOPED_TRACE(own_namespace ? "in a namespace" : "as a direct child");
        const int end = run_refusing(refused, k_safety_net, [own_namespace] {
            Command command("/bin/sh");
            command.args({"-c", "echo ran"}).pid_namespace(own_namespace).timeout(k_generous_limit);
            try {
                static_cast<void>(command.run_and_capture());
                return int{did_not_throw};
            } catch (const std::system_error& e) {
                return e.code() == std::errc::device_or_resource_busy ? 0 : int{wrong_error};
            }
        });
        ASSERT_NE(end, testing::k_no_filter) << "no seccomp filter";
        EXPECT_EQ(end, 0) << "1: no error, 2: another error, -1: it did not end";
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ProductStartWithClosedStreams,
                         ::testing::Values(ClosedStreamsRow{"report_at_1", {0, 1}},
                                           ClosedStreamsRow{"report_at_2", {0, 2}},
                                           // 2 free for the report's copy: it must go above.
                                           ClosedStreamsRow{"report_at_1_2_free", {0, 1, 2}},
                                           ClosedStreamsRow{"streams_crossed", {0, 1, 2}, 1, 0}),
                         [](const ::testing::TestParamInfo<ClosedStreamsRow>& row) {
                             return std::string(row.param.name);
                         });

// errno holds whatever the caller's last failed call left there, an interrupted one's EINTR
// say, and the product's process starts with that value. A report written whole must not be
// taken for an interrupted one and sent again and again: the run starts and ends as any other.
TEST(ProductStart, AnEintrLeftInErrnoByTheCallerIsNoInterruptedReport) {
    for (const bool own_namespace : {false, true}) {
        SCOPED_TRACE(own_namespace ? "in a namespace" : "as a direct child");
        const int end = run_in_plain_child(k_safety_net, [own_namespace] {
            Command command("/bin/sh");
            command.args({"-c", "echo ran"}).pid_namespace(own_namespace).timeout(k_generous_limit);
            errno = EINTR;
            const RunOutcome outcome = command.run_and_capture();
            return outcome.exit_code == 0 && outcome.stdout_bytes == "ran\n" ? 0
                                                                             : int{wrong_outcome};
        });
        EXPECT_EQ(end, 0) << "3: the run went wrong, -1: it did not end";
    }
}

/// The soft and hard "Max file size" of /proc/self/limits as the product's process read it.
std::optional<std::pair<std::string, std::string>> file_size_limits(const std::string& limits) {
    std::istringstream lines(limits);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("Max file size")) {
            std::istringstream fields(line.substr(std::string("Max file size").size()));
            std::string soft;
            std::string hard;
            if (fields >> soft >> hard) {
                return std::pair{soft, hard};
            }
        }
    }
    return std::nullopt;
}

// A run's file-size cap lowers both limits to it, and a lower one already in force stays: the
// product cannot raise them again, nor write more than the suite itself may.
struct FileSizeCapRow {
    const char* name;
    rlim_t soft_before;
    rlim_t hard_before;
    std::string soft_after;
    std::string hard_after;
};

constexpr rlim_t k_cap = rlim_t{1} << 20;  // 1048576, as /proc writes it

void PrintTo(const FileSizeCapRow& row, std::ostream* out) {
    *out << row.name;
}

class ProductStartFileSizeCap : public ::testing::TestWithParam<FileSizeCapRow> {};

TEST_P(ProductStartFileSizeCap, LowersBothLimitsAndKeepsALowerOne) {
    const FileSizeCapRow& row = GetParam();
    const int end = run_in_plain_child(k_safety_net, [&row] {
        rlimit before{};
        if (::getrlimit(RLIMIT_FSIZE, &before) != 0 || before.rlim_max < row.hard_before) {
            return int{cannot_prepare};  // lowering needs no privilege, raising would
        }
        const rlimit wanted{row.soft_before, row.hard_before};
        if (::setrlimit(RLIMIT_FSIZE, &wanted) != 0) {
            return int{cannot_prepare};
        }
        Command command("/bin/cat");
        command.args({"/proc/self/limits"}).file_size_limit(k_cap).timeout(k_generous_limit);
        const RunOutcome outcome = command.run_and_capture();
        const auto limits = file_size_limits(outcome.stdout_bytes);
        return outcome.exit_code == 0 && limits &&
                       *limits == std::pair{row.soft_after, row.hard_after}
                   ? 0
                   : int{wrong_outcome};
    });
    EXPECT_EQ(end, 0) << "3: other limits, 4: the runner's limits could not be set";
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProductStartFileSizeCap,
    ::testing::Values(FileSizeCapRow{"both_above", 2 * k_cap, 2 * k_cap, "1048576", "1048576"},
                      FileSizeCapRow{"soft_below", k_cap / 2, 2 * k_cap, "524288", "1048576"},
                      FileSizeCapRow{"both_at_the_cap", k_cap, k_cap, "1048576", "1048576"},
                      FileSizeCapRow{"both_below", k_cap / 4, k_cap / 2, "262144", "524288"}),
    [](const ::testing::TestParamInfo<FileSizeCapRow>& row) {
        return std::string(row.param.name);
    });

// A step of the product's process that fails is the run's error, with that step's errno and
// the program named, never a product that runs without it: each refused here as by a kernel
// at its limits.
struct RefusedStepRow {
    const char* name;
    RefusedCall refused;
    /// Asks the run for the step that is refused.
    void (*ask)(Command& command, const std::filesystem::path& dir);
};

void PrintTo(const RefusedStepRow& row, std::ostream* out) {
    *out << row.name;
}

class ProductStartRefusedStep : public ::testing::TestWithParam<RefusedStepRow> {};

TEST_P(ProductStartRefusedStep, IsTheRunsErrorNamingTheProgram) {
    const RefusedStepRow& row = GetParam();
    const TempDir scratch = TempDir::create("support-product-start-");
    if (row.refused.call == SYS_landlock_restrict_self &&
        !WriteConfinement::build({scratch.path()})) {
        GTEST_SKIP() << "no Landlock here, so no write confinement to refuse";
    }
    const RefusedCall refused[] = {row.refused};
    const int end = run_refusing(refused, k_safety_net, [&row, &scratch] {
        Command command("/bin/sh");
        command.args({"-c", "exit 0"}).timeout(k_generous_limit);
        row.ask(command, scratch.path());
        try {
            static_cast<void>(command.run_and_capture());
        } catch (const std::system_error& e) {
            return e.code().value() == row.refused.error &&
                           std::string(e.what()).starts_with("cannot start '/bin/sh'")
                       ? 0
                       : int{wrong_error};
        }
        return int{did_not_throw};
    });
    EXPECT_EQ(end, 0) << "1: the run went on without the step, 2: another error";
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ProductStartRefusedStep,
    ::testing::Values(
        // The streams placed as 0, 1 and 2.
        RefusedStepRow{"streams", {SYS_dup2, EBUSY}, [](Command&, const std::filesystem::path&) {}},
        RefusedStepRow{"write_confinement",
                       {SYS_landlock_restrict_self, ENOMEM},
                       [](Command& command, const std::filesystem::path& dir) {
                           command.confine_writes({dir});
                       }},
        // A session of its own, away from the runner's terminal.
        RefusedStepRow{
            "session", {SYS_setsid, EPERM}, [](Command&, const std::filesystem::path&) {}},
        // getrlimit and setrlimit are both prlimit64 calls here.
        RefusedStepRow{"file_size_cap",
                       {SYS_prlimit64, ENOMEM, 1, ~0U, RLIMIT_FSIZE},
                       [](Command& command, const std::filesystem::path&) {
                           command.file_size_limit(k_cap);
                       }}),
    [](const ::testing::TestParamInfo<RefusedStepRow>& row) {
        return std::string(row.param.name);
    });

// No exec can pass a NUL byte on: the argument or the entry would reach the product cut short.
TEST(ProductStart, AnArgumentOrAnEnvironmentEntryHoldingANulIsRefused) {
    const std::string with_nul("a\0b", 3);
    Command in_argument("/bin/sh");
    in_argument.args({"-c", "exit 0", with_nul}).timeout(k_generous_limit);
    EXPECT_SYSTEM_ERROR(static_cast<void>(in_argument.run_and_capture()),
                        std::errc::invalid_argument, "cannot start '/bin/sh'");
    Command in_environment("/bin/sh");
    in_environment.args({"-c", "exit 0"})
        .env("SUPPORT_WITH_NUL", with_nul)
        .timeout(k_generous_limit);
    EXPECT_SYSTEM_ERROR(static_cast<void>(in_environment.run_and_capture()),
                        std::errc::invalid_argument, "cannot start '/bin/sh'");
}

// A runner that is not root runs the product as root of a user namespace of its own, which
// first gives up every capability there. Where that fails the run fails, with the reason; it
// never runs a product that holds them. The forked child becomes an ordinary user to be such a
// runner.
TEST(ProductStart, ACapabilityDropThatFailsIsTheRunsErrorForARunnerThatIsNotRoot) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "not root: cannot become another user";
    }
    if (!testing::user_namespaces_for_nobody() || !pid_namespaces_available()) {
        GTEST_SKIP() << "an ordinary user cannot make the namespaces here";
    }
    const RefusedCall refused[] = {{SYS_capset, EPERM}};
    const int end = run_refusing(refused, k_safety_net, [] {
        constexpr unsigned k_ordinary = 4242;
        if (!testing::become_user(k_ordinary)) {
            return int{cannot_prepare};
        }
        Command command("/bin/true");
        command.timeout(k_generous_limit);
        try {
            static_cast<void>(command.run_and_capture());
        } catch (const std::system_error& e) {
            return e.code() == std::errc::operation_not_permitted &&
                           std::string(e.what()).starts_with("cannot start '/bin/true'")
                       ? 0
                       : int{wrong_error};
        }
        return int{did_not_throw};
    });
    EXPECT_EQ(end, 0) << "1: the product ran with its capabilities, 2: another error";
}

}  // namespace
}  // namespace support
