// A system call that fails while a command reads its drops ends the command with exit 1 and one
// line that names the call, the path and the system's error; nothing is printed on stdout.
//
// The commands run in this process (run_vesk), so that the failures can be caused: a symlink
// loop for lstat and inotify_add_watch, a descriptor limit of zero for open and inotify_init1,
// and the injected calls of system_call_faults.hpp for fstat and read, which fail only on a
// broken disk.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "app.hpp"
#include "captured_stream.hpp"
#include "descriptor_limit.hpp"
#include "errors.hpp"
#include "system_call_faults.hpp"
#include "table_rows.hpp"
#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;
using testing::faults::Call;

struct Failure {
    std::string name;
    std::vector<std::string_view> args;
    /// What breaks: "loop" (.claude is a symlink to itself), "descriptors", "fstat" or "read".
    std::string cause;
    /// The expected line without "vesk: "; {claude} and {drop} stand for the paths.
    std::string line;
};

const std::vector<std::string_view> download{"live", "psyche-download", "a1"};
const std::vector<std::string_view> listen{"poll", "a1", "listen", "--setup", "--timeout", "0"};

std::vector<Failure> failures() {
    return {
        {"DownloadLstat", download, "loop", "lstat {drop}: Too many levels of symbolic links"},
        {"DownloadOpen", download, "descriptors", "open {drop}: Too many open files"},
        {"DownloadFstat", download, "fstat", "fstat {drop}: Input/output error"},
        {"DownloadRead", download, "read", "read {drop}: Input/output error"},
        {"ListenWatch", listen, "loop",
         "inotify_add_watch {claude}: Too many levels of symbolic links"},
        {"ListenInotify", listen, "descriptors", "inotify_init1: Too many open files"},
        {"ListenFstat", listen, "fstat", "fstat {drop}: Input/output error"},
        {"ListenRead", listen, "read", "read {drop}: Input/output error"},
    };
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    if (const auto at = text.find(from); at != std::string::npos) {
        text.replace(at, from.size(), to);
    }
    return text;
}

class SystemCallFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(SystemCallFailure, EndsTheCommandWithExitOneAndALineNamingThePath) {
    const Failure& failure = GetParam();
    if (failure.cause == "descriptors" && testing::k_sanitized) {
        GTEST_SKIP() << testing::k_sanitized_skip_reason;
    }
    TempDir home;
    const auto work = home.path() / "work";
    const auto claude = work / ".claude";
    std::filesystem::create_directories(work);
    if (failure.cause == "loop") {
        std::filesystem::create_symlink(".claude", claude);
    } else {
        std::filesystem::create_directory(claude);
        testing::write_file(claude / "a1-commune.md", "commune");
    }
    const ProcessContext context{work,
                                 {(home.path() / ".zor").string(), std::nullopt, std::nullopt}};
    testing::CapturedStream out;
    testing::CapturedStream err;
    int code = -1;
    {
        const testing::faults::Armed armed;
        if (failure.cause == "fstat") {
            testing::faults::arm(Call::fstat, "/a1-commune.md", EIO);
        } else if (failure.cause == "read") {
            testing::faults::arm(Call::read, "/a1-commune.md", EIO);
        }
        std::optional<testing::NoNewDescriptors> no_descriptors;
        if (failure.cause == "descriptors") {
            no_descriptors.emplace();
        }
        code = run_vesk(failure.args, context, {out.file(), err.file()});
    }

    const std::string drop = (claude / "a1-commune.md").string();
    EXPECT_EQ(code, 1);
    EXPECT_EQ(
        err.text(),
        "vesk: " + replaced(replaced(failure.line, "{drop}", drop), "{claude}", claude.string()) +
            "\n");
    EXPECT_EQ(out.text(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, SystemCallFailure, ::testing::ValuesIn(failures()),
                         testing::row_name<Failure>);

}  // namespace
}  // namespace vesk
