// The init program on its own, outside any namespace: in its parent role it reports how the
// product it was started beside ended; in its init role it reports that only when the product's
// parent ended without doing so, and ends with the control pipe.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <string>

#include "namespace_init.hpp"
#include "pid_namespace.hpp"
#include "test_helpers.hpp"
#include "test_timeouts.hpp"
#include "unique_fd.hpp"

namespace support {
namespace {

using test_common::k_safety_net;

/// How a process of a row ends: an exit code, or killed by a signal.
struct Ending {
    int exit_code;
    int signal;  // 0: it exits
};

/// Starts a child of ours that ends as `ending` says, at once; -1 when none can be made.
pid_t start_ending(const Ending& ending) {
    const pid_t pid = clone_process(0);
    if (pid == 0) {
        if (ending.signal != 0) {
            ::kill(::getpid(), ending.signal);
        }
        ::_exit(ending.exit_code);
    }
    return pid;
}

/// Replaces this child by the init program with `args`; gives 1 when the exec fails.
template <std::size_t N>
int exec_program(std::array<std::string, N> args) {
    std::array<char*, N + 2> argv{};
    argv[0] = const_cast<char*>(namespace_init_program());
    for (std::size_t i = 0; i < N; ++i) {
        argv[i + 1] = args[i].data();
    }
    char* envp[] = {nullptr};
    ::execve(argv[0], argv.data(), envp);
    return 1;
}

/// The one record on the status pipe once every writer has closed it, or none.
std::optional<product_end_record> record_on(int status) {
    product_end_record end{};
    if (::read(status, &end, sizeof end) != static_cast<ssize_t>(sizeof end)) {
        return std::nullopt;
    }
    char more = 0;
    EXPECT_EQ(::read(status, &more, 1), 0) << "more than one record on the status pipe";
    return end;
}

struct EndRow {
    const char* name;
    Ending product;
    product_end_record expected;  // its peak memory: any, above 0
};

const EndRow k_end_rows[] = {
    {"exits_0", {0, 0}, {product_end_exited, 0, 0}},
    {"exits_3", {3, 0}, {product_end_exited, 3, 0}},
    {"killed", {0, SIGKILL}, {product_end_signalled, SIGKILL, 0}},
    {"terminated", {0, SIGTERM}, {product_end_signalled, SIGTERM, 0}},
};

class NamespaceInitProgramParent : public ::testing::TestWithParam<EndRow> {};

// As the product's parent, the program waits for its product, writes how it ended once, and
// exits 0.
TEST_P(NamespaceInitProgramParent, ReportsHowTheProductEnded) {
    PipeEnds status = make_cloexec_pipe();
    const int status_fd = status.write.get();
    const Ending product = GetParam().product;
    const pid_t parent = testing::start_plain_child([status_fd, product]() -> int {
        const pid_t started = start_ending(product);
        if (started < 0 || ::fcntl(status_fd, F_SETFD, 0) != 0) {
            return 1;
        }
        return exec_program(
            std::array{std::string("parent"), std::to_string(status_fd), std::to_string(started)});
    });
    ASSERT_GT(parent, 0);
    status.write.reset();
    EXPECT_EQ(testing::end_of_child(parent, k_safety_net), 0);
    const std::optional<product_end_record> end = record_on(status.read.get());
    ASSERT_TRUE(end.has_value()) << "no record on the status pipe";
    EXPECT_EQ(end->kind, GetParam().expected.kind);
    EXPECT_EQ(end->value, GetParam().expected.value);
    EXPECT_GT(end->peak_memory_kib, 0);
}

INSTANTIATE_TEST_SUITE_P(Ends, NamespaceInitProgramParent, ::testing::ValuesIn(k_end_rows),
                         [](const ::testing::TestParamInfo<EndRow>& row) {
                             return std::string(row.param.name);
                         });

struct InitRow {
    const char* name;
    Ending parent;                               // the product's parent, which reports nothing
    Ending product;                              // ends after the parent
    std::optional<product_end_record> expected;  // the init's own report, if any
};

const InitRow k_init_rows[] = {
    // Exited 0: the parent has reported, the init adds nothing.
    {"parent_reported", {0, 0}, {4, 0}, std::nullopt},
    {"parent_failed", {1, 0}, {4, 0}, product_end_record{product_end_exited, 4, 0}},
    {"parent_killed",
     {0, SIGKILL},
     {0, SIGKILL},
     product_end_record{product_end_signalled, SIGKILL, 0}},
};

class NamespaceInitProgramInit : public ::testing::TestWithParam<InitRow> {};

// As the init, the program reaps the product's parent and then the product, its children here;
// it reports the product's end only when the parent ended otherwise than by exiting 0, and
// exits 0 once the control pipe is closed.
TEST_P(NamespaceInitProgramInit, ReportsTheProductsEndOnlyWhenItsParentCouldNot) {
    PipeEnds status = make_cloexec_pipe();
    PipeEnds control = make_cloexec_pipe();
    const int status_fd = status.write.get();
    const int control_fd = control.read.get();
    const InitRow row = GetParam();
    const pid_t init = testing::start_plain_child([status_fd, control_fd, row]() -> int {
        const pid_t parent = start_ending(row.parent);
        // The product ends after its parent has: the init must tell them apart by id.
        const int before = parent > 0 && testing::wait_until_gone(parent, k_safety_net) ? 0 : 1;
        const pid_t product = start_ending(row.product);
        if (before != 0 || product < 0 || ::fcntl(status_fd, F_SETFD, 0) != 0 ||
            ::fcntl(control_fd, F_SETFD, 0) != 0) {
            return 1;
        }
        return exec_program(std::array{std::string("init"), std::to_string(status_fd),
                                       std::to_string(control_fd), std::to_string(parent),
                                       std::to_string(product)});
    });
    ASSERT_GT(init, 0);
    status.write.reset();
    control.read.reset();
    // The control pipe's end ends the init whenever it comes: kept open until the report is in.
    product_end_record end{};
    const bool reported = row.expected && ::read(status.read.get(), &end, sizeof end) ==
                                              static_cast<ssize_t>(sizeof end);
    control.write.reset();
    EXPECT_EQ(testing::end_of_child(init, k_safety_net), 0);
    EXPECT_EQ(record_on(status.read.get()), std::nullopt) << "a record more than expected";
    ASSERT_EQ(reported, row.expected.has_value());
    if (reported) {
        EXPECT_EQ(end.kind, row.expected->kind);
        EXPECT_EQ(end.value, row.expected->value);
        EXPECT_GT(end.peak_memory_kib, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Parents, NamespaceInitProgramInit, ::testing::ValuesIn(k_init_rows),
                         [](const ::testing::TestParamInfo<InitRow>& row) {
                             return std::string(row.param.name);
                         });

// The control pipe's end ends the init even while the product runs on (in a namespace, the
// product then goes with it): a runner that died before the init could ask to die with it, or
// one that gave up, leaves no namespace behind. Here the product, which outlives the init,
// ends once the test closes its pipe.
TEST(NamespaceInitProgram, EndsWithTheControlPipeWhileTheProductRuns) {
    PipeEnds status = make_cloexec_pipe();
    PipeEnds control = make_cloexec_pipe();
    PipeEnds hold = make_cloexec_pipe();
    const int status_fd = status.write.get();
    const int control_fd = control.read.get();
    const int hold_fd = hold.read.get();
    const pid_t init = testing::start_plain_child([status_fd, control_fd, hold_fd]() -> int {
        const pid_t product = clone_process(0);
        if (product == 0) {
            // Holds nothing but its pipe: not the control pipe's write end that the test's
            // descriptors gave this child, nor the status pipe.
            char byte = 0;
            if (::dup2(hold_fd, 0) != 0 || ::syscall(SYS_close_range, 1U, ~0U, 0U) != 0) {
                ::_exit(1);
            }
            ::_exit(static_cast<int>(::read(0, &byte, 1)));
        }
        if (product < 0 || ::fcntl(status_fd, F_SETFD, 0) != 0 ||
            ::fcntl(control_fd, F_SETFD, 0) != 0) {
            return 1;
        }
        // The product's parent, as far as the init knows, has exited 0 long ago.
        return exec_program(std::array{std::string("init"), std::to_string(status_fd),
                                       std::to_string(control_fd), std::to_string(product + 1),
                                       std::to_string(product)});
    });
    ASSERT_GT(init, 0);
    status.write.reset();
    control.read.reset();
    hold.read.reset();
    control.write.reset();
    EXPECT_EQ(testing::end_of_child(init, k_safety_net), 0)
        << testing::k_did_not_end << ": the init waited for the product";
    hold.write.reset();  // the product ends now
    EXPECT_EQ(record_on(status.read.get()), std::nullopt);
}

}  // namespace
}  // namespace support
