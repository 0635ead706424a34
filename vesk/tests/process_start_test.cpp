// What the executable finds when it starts: a current directory that is gone, or no stdin.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;

/// Runs the built vesk with `args` from /bin/sh, after `prelude` (shell commands).
testing::ChildResult run_after(const std::string& prelude, const std::vector<std::string>& args,
                               const TempDir& home) {
    std::vector<std::string> argv{"/bin/sh", "-c", prelude + R"( && exec "$0" "$@")"};
    for (const std::string& a : testing::vesk_argv(args)) {
        argv.push_back(a);
    }
    return testing::run_program(argv, home.path(), testing::sandbox_env(home.path()));
}

TEST(ProcessStart, RemovedCurrentDirectoryIsAClearError) {
    TempDir home;
    std::filesystem::create_directory(home.path() / "gone");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"live", "psyche-download", "a1"},
          std::vector<std::string>{"poll", "a1", "listen", "--setup", "--timeout", "0"}}) {
        SCOPED_TRACE(args[0]);
        const auto r = run_after(R"(cd gone && rmdir "$PWD")", args, home);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.err, "vesk: cannot read the current directory: No such file or directory\n");
        EXPECT_EQ(r.out, "");
        std::filesystem::create_directory(home.path() / "gone");
    }
}

// With stdin closed, the first descriptor vesk opens is 0; it must count like any other.
TEST(ProcessStart, WorksWithStdinClosed) {
    TempDir home;
    std::filesystem::create_directories(home.path() / ".claude");
    testing::write_file(home.path() / ".claude/a1-commune.md", "no stdin");

    const auto download = run_after("exec 0<&-", {"live", "psyche-download", "a1"}, home);
    EXPECT_EQ(download.exit_code, 0) << download.err;
    EXPECT_NE(download.out.find("no stdin"), std::string::npos) << download.out;

    const auto listen =
        run_after("exec 0<&-", {"poll", "a1", "listen", "--setup", "--timeout", "1000"}, home);
    EXPECT_EQ(listen.exit_code, 0) << listen.err;
    EXPECT_NE(listen.out.find("PULSE_TRIGGER agent=a1"), std::string::npos) << listen.out;
}

}  // namespace
}  // namespace vesk
