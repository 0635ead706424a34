#include "cli.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "errors.hpp"

namespace vesk {
namespace {

/// Parameterised rows are named by their position; their content shows in failure messages.
template <typename Row>
std::string row_name(const ::testing::TestParamInfo<Row>& info) {
    return "Row" + std::to_string(info.index);
}

Command parse(std::vector<std::string_view> args) {
    return parse_command_line(args);
}

TEST(CommandLine, ListenWithEveryOption) {
    const Command c =
        parse({"poll", "a1", "listen", "--setup", "--timeout", "800", "--pulse-interval", "3"});
    const auto* listen = std::get_if<ListenCommand>(&c);
    ASSERT_NE(listen, nullptr);
    EXPECT_EQ(listen->agent.str(), "a1");
    EXPECT_TRUE(listen->setup);
    EXPECT_EQ(listen->timeout, std::chrono::milliseconds(800));
    EXPECT_EQ(listen->pulse_interval, std::chrono::seconds(3));
}

TEST(CommandLine, ListenDefaults) {
    const Command c = parse({"poll", "a1", "listen"});
    const auto* listen = std::get_if<ListenCommand>(&c);
    ASSERT_NE(listen, nullptr);
    EXPECT_FALSE(listen->setup);
    EXPECT_EQ(listen->timeout, std::nullopt);
    EXPECT_EQ(listen->pulse_interval, std::chrono::seconds(0));
}

TEST(CommandLine, OptionsInAnyOrderAndZeroTimeout) {
    const Command c = parse({"poll", "a1", "listen", "--timeout", "0", "--setup"});
    const auto* listen = std::get_if<ListenCommand>(&c);
    ASSERT_NE(listen, nullptr);
    EXPECT_TRUE(listen->setup);
    EXPECT_EQ(listen->timeout, std::chrono::milliseconds(0));
}

TEST(CommandLine, PsycheDownloadAndHelp) {
    const Command download = parse({"live", "psyche-download", "a1"});
    ASSERT_TRUE(std::holds_alternative<PsycheDownloadCommand>(download));
    EXPECT_EQ(std::get<PsycheDownloadCommand>(download).agent.str(), "a1");
    EXPECT_TRUE(std::holds_alternative<HelpCommand>(parse({"--help"})));
}

TEST(CommandLine, HelpDocumentsEveryOptionExitCodeAndStatusLine) {
    const std::string help(help_text());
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

TEST_P(CommandLineRejects, WithUsageError) {
    const BadLine& bad = GetParam();
    try {
        parse(bad.args);
        FAIL() << "accepted";
    } catch (const UsageError& e) {
        EXPECT_NE(std::string(e.what()).find(bad.reason_part), std::string::npos) << e.what();
    }
}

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
    row_name<BadLine>);

}  // namespace
}  // namespace vesk
