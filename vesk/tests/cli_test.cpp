/*
 * Checks the command-line parser and the help text inside the test process, without starting vesk.
 * Accepted lines are parsed, rendered as one line of text and compared with the text in their row,
 * so a wrong value in a field that the row does not target still fails it. Rejected lines must
 * raise a usage error that gives the expected reason. A new case needs only a new row, but a new
 * field in a command goes unchecked until the rendering shows it.
 */
#include "cli.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "errors.hpp"
#include "expect_error.hpp"
#include "table_rows.hpp"

namespace vesk {
namespace {

Command parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

/// A parsed command in one line, every field shown, so that a row compares all of them at once.
std::string describe(const Command& command) {
    // std::visit needs an overload for each kind of command, so a new kind does not compile here
    // until it has been given a text form.
    struct Describe {
        std::string operator()(const HelpCommand&) const { return "help"; }
        std::string operator()(const ListenCommand& c) const {
            // An absent timeout shows as "none" and a zero one as "0ms", which keeps the two apart
            // in the comparison.
            return fmt::format("listen agent={} setup={} timeout={} pulse_interval={}s",
                               c.agent.str(), c.setup,
                               c.timeout ? fmt::format("{}ms", c.timeout->count()) : "none",
                               c.pulse_interval.count());
        }
        std::string operator()(const PsycheDownloadCommand& c) const {
            return "psyche-download agent=" + c.agent.str();
        }
    };
    return std::visit(Describe{}, command);
}

struct GoodLine {
    // Views do not own their text, so rows must be built from string literals or other text that
    // outlives the tests.
    std::vector<std::string_view> args;
    std::string command;  ///< describe() of what it parses to
};

// gtest finds this overload by the row's type and uses it when it prints a parameter. Without it a
// failure would show the raw bytes of the struct.
void PrintTo(const GoodLine& row, std::ostream* os) {
    *os << ::testing::PrintToString(row.args);
}

class CommandLineAccepts : public ::testing::TestWithParam<GoodLine> {};

TEST_P(CommandLineAccepts, AsTheCommandItNames) {
    const GoodLine& good = GetParam();
    SCOPED_TRACE(::testing::PrintToString(good.args));
    EXPECT_EQ(describe(parse(good.args)), good.command);
}

// gtest names may hold only letters, digits and underscores, so a command line such as "--help"
// cannot name its own row.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineAccepts,
    ::testing::ValuesIn(std::vector<GoodLine>{
        {{"poll", "a1", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"},
         "listen agent=a1 setup=true timeout=800ms pulse_interval=3s"},
        {{"poll", "a1", "listen"}, "listen agent=a1 setup=false timeout=none pulse_interval=0s"},
        // Options in any order; a zero timeout is a timeout (look once), not none.
        {{"poll", "a1", "listen", "--timeout", "0", "--setup"},
         "listen agent=a1 setup=true timeout=0ms pulse_interval=0s"},
        // The largest values accepted, one below the rejected rows' "out of range".
        {{"poll", "a1", "listen", "--timeout", "2147483647", "--pulse-interval", "86400"},
         "listen agent=a1 setup=false timeout=2147483647ms pulse_interval=86400s"},
        {{"live", "psyche-download", "a1"}, "psyche-download agent=a1"},
        {{"--help"}, "help"},
        {{"-h"}, "help"},
    }),
    testing::row_position<GoodLine>);

TEST(CommandLine, HelpDocumentsEveryOptionExitCodeAndStatusLine) {
    const std::string help(help_text());
    // The exit codes are searched for with two spaces on each side, so that a digit inside some
    // other number does not count. A change to that column layout in the help text therefore fails
    // here.
    for (const char* needle :
         {"--setup", "--timeout <ms>", "milliseconds", "--pulse-interval <s>", "seconds", "default",
          "PULSE_TRIGGER", "TIMEOUT", "LISTENING", "INIT-STALE-SIGNOFF:", "signoff dropped",
          "## Pending Commune (written ", "## Pending Signoff (written ", "  0  ", "  1  ", "  2  ",
          "  3  ", "ZOR_HOME"}) {
        SCOPED_TRACE(needle);
        EXPECT_NE(help.find(needle), std::string::npos);
    }
}

struct BadLine {
    std::vector<std::string_view> args;
    std::string reason_part;
};

void PrintTo(const BadLine& row, std::ostream* os) {
    *os << ::testing::PrintToString(row.args);
}

class CommandLineRejects : public ::testing::TestWithParam<BadLine> {};

// The error type matters as well as its text. The bad-input tests put several of the same mistakes
// through the built program, where they end with exit code 2.
TEST_P(CommandLineRejects, WithUsageError) {
    const BadLine& bad = GetParam();
    SCOPED_TRACE(::testing::PrintToString(bad.args));
    EXPECT_ERROR(parse(bad.args), UsageError, bad.reason_part);
}

// The numeric rows fix the edges of the parser. "8x" must not be read as 8, and "-5" is taken as
// the option's value and refused as a number, not reported as a missing value. 2147483648 is one
// past the largest timeout accepted, while 99999999999999999999 does not even fit in 64 bits and
// must still be called out of range. A repeated option is refused whether or not it takes a value,
// so neither the first nor the last one silently wins.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandLineRejects,
    ::testing::ValuesIn(std::vector<BadLine>{
        {{}, "no command"},
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"--help", "x"}, "after --help"},
        {{"poll"}, "needs an agent"},
        {{"poll", "a1"}, "needs an agent"},
        {{"poll", "a1", "watch"}, "unknown poll subcommand 'watch'"},
        {{"poll", "a1", "listen", "--bogus"}, "unknown option '--bogus'"},
        {{"poll", "a1", "listen", "--timeout=800"}, "unknown option '--timeout=800'"},
        {{"poll", "a1", "listen", "--timeout"}, "--timeout needs a value"},
        {{"poll", "a1", "listen", "--pulse-interval"}, "--pulse-interval needs a value"},
        {{"poll", "a1", "listen", "--timeout", "8x"}, "whole number, got '8x'"},
        {{"poll", "a1", "listen", "--timeout", "-5"}, "whole number, got '-5'"},
        {{"poll", "a1", "listen", "--timeout", "+5"}, "whole number, got '+5'"},
        {{"poll", "a1", "listen", "--timeout", ""}, "whole number, got ''"},
        {{"poll", "a1", "listen", "--timeout", "0.8"}, "whole number"},
        {{"poll", "a1", "listen", "--timeout", "2147483648"}, "out of range"},
        {{"poll", "a1", "listen", "--timeout", "99999999999999999999"}, "out of range"},
        {{"poll", "a1", "listen", "--pulse-interval", "86401"}, "out of range"},
        {{"poll", "a1", "listen", "--setup", "--setup"}, "given twice"},
        {{"poll", "a1", "listen", "--timeout", "1", "--timeout", "2"}, "given twice"},
        {{"poll", "../a", "listen"}, "path separator"},
        {{"poll", "", "listen"}, "empty"},
        {{"live"}, "needs a subcommand"},
        {{"live", "download"}, "unknown live subcommand"},
        {{"live", "psyche-download"}, "needs an agent name"},
        {{"live", "psyche-download", "a", "b"}, "unexpected argument 'b'"},
        {{"live", "psyche-download", ".."}, "names a directory"},
        // An option in the agent's place is not taken for an agent called "--setup".
        {{"poll", "--setup", "listen"}, "agent name '--setup' starts with '-'"},
        {{"poll", "-lead", "listen", "--setup"}, "starts with '-'"},
        {{"live", "psyche-download", "--help"}, "agent name '--help' starts with '-'"},
        {{"live", "psyche-download", "-"}, "starts with '-'"},
    }),
    testing::row_position<BadLine>);

}  // namespace
}  // namespace vesk
