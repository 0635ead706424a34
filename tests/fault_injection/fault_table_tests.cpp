// Runs a build of the integration suite once per row of the fault table, filtered to the row's
// case, with the fake product set to the row's behaviour, and checks what came out: the suite's
// exit status, the case's verdict, and its exact failure message.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "fake_contract.hpp"
#include "fault_row.hpp"
#include "outside_snapshot.hpp"
#include "suite_output.hpp"
#include "suite_run.hpp"

namespace fault_table {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using suite_output::count_of;
using suite_output::Trace;

/// Fills each "{name}" of the template from the trace; a name the trace lacks is a test error.
/// "{{" stands for "{" itself (an escape such as \u{{1b} in a message).
std::string expand(std::string_view pattern, const Trace& trace) {
    std::string out;
    std::size_t at = 0;
    while (at < pattern.size()) {
        const auto open = pattern.find('{', at);
        if (open != std::string_view::npos && pattern.substr(open, 2) == "{{") {
            out.append(pattern.substr(at, open + 1 - at));
            at = open + 2;
            continue;
        }
        const auto close = open == std::string_view::npos ? open : pattern.find('}', open);
        if (close == std::string_view::npos) {
            out.append(pattern.substr(at));
            break;
        }
        out.append(pattern.substr(at, open - at));
        const std::string name(pattern.substr(open + 1, close - open - 1));
        if (const auto found = trace.find(name); found != trace.end()) {
            out += found->second;
        } else {
            ADD_FAILURE() << "the expected message names {" << name
                          << "}, which the run did not report";
            out += pattern.substr(open, close - open + 1);
        }
        at = close + 1;
    }
    return out;
}

/// Against the missing product nothing runs to report the sandbox home; the spawn message shows
/// it: "<temporary directory>/file-drop-home-XXXXXX/work".
std::string home_in_spawn_message(std::string_view output, const fs::path& temp_dir) {
    const std::string start = (temp_dir / "file-drop-home-").string();
    const auto at = output.find("in '" + start);
    if (at == std::string_view::npos) {
        return "(no sandbox home in the output)";
    }
    const auto home_at = at + 4;
    const auto end = output.find("/work'", home_at);
    return std::string(output.substr(home_at, end == std::string_view::npos ? 0 : end - home_at));
}

class FaultTable : public testing::TestWithParam<FaultRow> {};

TEST_P(FaultTable, row) {
    const FaultRow& row = GetParam();
    const bool against_fake = row.product == Product::fake;
    // A setting the suite refuses stops it before the fake could run.
    const bool fake_runs = against_fake && !row.writable_dirs;
    suite_entry::SuiteRun run(row.behaviour);
    if (!against_fake) {
        run.suite(SUITE_VS_MISSING);
    }
    if (row.passthrough) {
        run.env(std::string(fake_vesk::k_passthrough_variable), *row.passthrough);
    }
    run.env("FILE_DROP_SUITE_CONTAINMENT_OFF", row.containment_off);
    if (row.writable_dirs) {
        run.env("FILE_DROP_SUITE_WRITABLE_DIRS", *row.writable_dirs);
    }
    std::optional<OutsideSnapshot> laid_out;
    if (row.lay_outside) {
        row.lay_outside(run.lay_outside());
        laid_out.emplace(run.outside());
    }

    const auto started = std::chrono::steady_clock::now();
    const support::RunOutcome outcome =
        run.run({fmt::format("--gtest_filter=file_drop_integration.{}", row.case_name)});
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string& out = outcome.stdout_bytes;
    SCOPED_TRACE("suite stdout:\n" + out + "\nsuite stderr:\n" + outcome.stderr_bytes);

    // Every sandbox home the suite made under the temporary directory is gone again.
    const std::vector<std::string> left = run.left_behind();
    EXPECT_TRUE(left.empty()) << "left behind in " << run.temp() << ": " << fmt::format("{}", left);
    if (laid_out) {
        laid_out->expect_unchanged();
    }

    Trace trace = run.trace();
    if (fake_runs) {
        // The fake ran once, with the row's behaviour.
        EXPECT_EQ(trace["behaviour"], row.behaviour);
        EXPECT_TRUE(trace.contains("agent")) << "the fake did not run a command";
    } else {
        EXPECT_FALSE(fs::exists(run.trace_file()))
            << "something ran although no product was to start";
        if (!against_fake) {
            trace["home"] = home_in_spawn_message(out, run.temp());
        }
    }
    if (row.lay_outside) {
        trace["outside"] = run.outside().string();  // for messages that name where a link leads
    }

    EXPECT_EQ(outcome.exit_code, row.exit_status);
    EXPECT_TRUE(out.find("[==========] 1 test from 1 test suite ran.") != std::string::npos)
        << "the filter did not select exactly the case " << row.case_name;
    const std::string ok_line =
        fmt::format("[       OK ] file_drop_integration.{} (", row.case_name);
    const std::string failed_line =
        fmt::format("[  FAILED  ] file_drop_integration.{} (", row.case_name);
    const bool must_pass = row.verdict == Verdict::ok;
    EXPECT_EQ(count_of(out, ok_line), must_pass ? 1U : 0U);
    EXPECT_EQ(count_of(out, failed_line), must_pass ? 0U : 1U);

    // The case stops at its first failing check: one failure, with exactly the row's message.
    EXPECT_EQ(count_of(out, ": Failure\n"), row.failure ? 1U : 0U);
    if (row.failure) {
        const std::string expected = expand(*row.failure, trace);
        EXPECT_TRUE(out.find(": Failure\n" + expected + (row.failure_is_prefix ? "" : "\n")) !=
                    std::string::npos)
            << "expected failure" << (row.failure_is_prefix ? " starting with" : "") << ":\n"
            << expected;
    }

    if (row.check) {
        const auto peak_kib = static_cast<long>(outcome.peak_memory_bytes.value_or(0) >> 10);
        row.check(RowRun{outcome, elapsed, peak_kib, run.outside(),
                         [&trace](std::string_view text) { return expand(text, trace); },
                         run.trace_file(), run.env_entries()});
    }
}

// Shown in the listing and in reports in place of the row's bytes.
[[maybe_unused]] void PrintTo(const FaultRow& row, std::ostream* out) {
    *out << row.behaviour << " on " << row.case_name;
}

std::string row_name(const testing::TestParamInfo<FaultRow>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(rows, FaultTable, testing::ValuesIn(all_rows()), row_name);

}  // namespace
}  // namespace fault_table
