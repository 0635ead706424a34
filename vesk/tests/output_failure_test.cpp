// Output that cannot be written ends the command with exit 1 and one line on stderr, through the
// built vesk with its standard output on /dev/full (every write fails with ENOSPC).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace vesk {
namespace {

using testing::TempDir;

struct OutputFailure {
    std::string name;
    std::vector<std::string> args;
    std::string commune_body;  ///< written as the commune drop when not empty
    std::string line;
};

std::string case_name(const ::testing::TestParamInfo<OutputFailure>& info) {
    return info.param.name;
}

class OutputFailureTest : public ::testing::TestWithParam<OutputFailure> {};

TEST_P(OutputFailureTest, EndsTheCommandWithExitOneAndALine) {
    const OutputFailure& failure = GetParam();
    TempDir home;
    const auto work = home.path() / "work";
    std::filesystem::create_directories(work / ".claude");
    if (!failure.commune_body.empty()) {
        testing::write_file(work / ".claude/a1-commune.md", failure.commune_body);
    }
    std::vector<std::string> argv{"/bin/sh", "-c", R"(exec "$0" "$@" >/dev/full)"};
    for (const std::string& a : testing::vesk_argv(failure.args)) {
        argv.push_back(a);
    }
    const auto r = testing::run_program(argv, work, testing::sandbox_env(home.path()));
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "vesk: " + failure.line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OutputFailureTest,
    ::testing::ValuesIn(std::vector<OutputFailure>{
        // Smaller than stdio's buffer: the write is kept, the flush fails.
        {"Help", {"--help"}, "", "flush output: No space left on device"},
        {"ListenerStatusLine",
         {"poll", "a1", "listen", "--setup", "--timeout", "0"},
         "",
         "flush output: No space left on device"},
        // Larger than the buffer: the write itself fails, and must say so even though nothing
        // is left in the buffer for the flush to fail on.
        {"DownloadSections",
         {"live", "psyche-download", "a1"},
         std::string(64 * 1024, 'c'),
         "write output: No space left on device"},
    }),
    case_name);

}  // namespace
}  // namespace vesk
