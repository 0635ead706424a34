// Rows for the product's command as each case runs it: the program and its exact arguments, the
// environment (the suite's own, with the sandbox's entries set), the working directory, and the
// time limit that stops a product that never ends.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "fake_contract.hpp"
#include "fault_row.hpp"

namespace fault_table {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view k_all_cases[] = {k_scan,        k_signoff,  k_init_stale,
                                            k_stale_start, k_download, k_download_both};

bool is_download_case(std::string_view case_name) {
    return case_name == k_download || case_name == k_download_both;
}

/// The arguments after the program that the case must give the product.
std::vector<std::string> arguments_of(std::string_view case_name, const std::string& agent) {
    if (is_download_case(case_name)) {
        return {"live", "psyche-download", agent};
    }
    std::vector<std::string> args{"poll", agent, "listen", "--setup", "--timeout", "800"};
    if (case_name == k_scan) {
        args.insert(args.end(), {"--pulse-interval", "3"});
    }
    return args;
}

/// The NUL-terminated entries of a file the fake wrote beside its trace.
std::vector<std::string> entries_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> entries;
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t end = std::min(bytes.find('\0', at), bytes.size());
        entries.push_back(bytes.substr(at, end - at));
        at = end + 1;
    }
    return entries;
}

/// `entries` ("NAME=value") with `name` set to `value`, replacing any entry of that name.
void set_entry(std::map<std::string, std::string>& entries, const std::string& name,
               const std::string& value) {
    entries[name] = value;
}

/// The environment the product must see: ours, with the entries we gave the suite, with the
/// sandbox's five entries.
std::vector<std::string> expected_environment(const RowRun& run, const std::string& home) {
    std::map<std::string, std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        entries.emplace(text.substr(0, eq), eq == std::string::npos ? "" : text.substr(eq + 1));
    }
    for (const auto& [name, value] : run.suite_env) {
        set_entry(entries, name, value);
    }
    set_entry(entries, "HOME", home);
    set_entry(entries, "USERPROFILE", home);
    set_entry(entries, "ZOR_HOME", home + "/.zor");
    set_entry(entries, "ZOR_TRAMPOLINE_GUARD", "1");
    // The suite's own addition: the product's temporary files land in its sandbox.
    set_entry(entries, "TMPDIR", home + "/tmp");
    std::vector<std::string> lines;
    for (const auto& [name, value] : entries) {
        lines.push_back(name + "=" + value);
    }
    return lines;
}

/// The entries of `left` that `right` lacks.
std::vector<std::string> missing_from(std::vector<std::string> left,
                                      std::vector<std::string> right) {
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    std::vector<std::string> missing;
    std::set_difference(left.begin(), left.end(), right.begin(), right.end(),
                        std::back_inserter(missing));
    return missing;
}

/// Checks the program, arguments, working directory and environment the fake was started with.
std::function<void(const RowRun&)> expect_command_of(std::string_view case_name) {
    return [case_name](const RowRun& run) {
        const std::string home = run.expand("{home}");
        const std::string agent = run.expand("{agent}");
        // The sandbox is one of the suite's, in the TMPDIR we gave it.
        const fs::path temp = run.trace_file.parent_path().parent_path();
        EXPECT_EQ(fs::path(home).parent_path(), temp);
        EXPECT_TRUE(fs::path(home).filename().string().starts_with("file-drop-home-")) << home;

        std::vector<std::string> argv{FAKE_PRODUCT};
        const std::vector<std::string> args = arguments_of(case_name, agent);
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path trace = run.trace_file;
        EXPECT_EQ(entries_of(trace.string() + std::string(fake_vesk::k_argv_suffix)), argv);
        EXPECT_EQ(run.expand("{cwd}"), home + "/work");

        const std::vector<std::string> seen =
            entries_of(trace.string() + std::string(fake_vesk::k_environ_suffix));
        const std::vector<std::string> expected = expected_environment(run, home);
        EXPECT_EQ(missing_from(expected, seen), std::vector<std::string>{})
            << "entries the product did not get";
        EXPECT_EQ(missing_from(seen, expected), std::vector<std::string>{})
            << "entries the product got in their place, or besides";
        EXPECT_EQ(seen.size(), expected.size()) << "an entry given twice";
    };
}

/// Checks that the suite stopped the hanging fake at `limit`: from its first trace line to its
/// last heartbeat. The fake starts a moment after the runner counts the limit from, and its last
/// beat comes up to k_heartbeat before its end; a limit a second off lies outside either way.
std::function<void(const RowRun&)> expect_stopped_at(std::chrono::seconds limit) {
    return [limit](const RowRun& run) {
        const std::chrono::milliseconds lived{std::stoll(run.expand("{alive_ms}")) -
                                              std::stoll(run.expand("{started_ms}"))};
        EXPECT_GE(lived, limit - 500ms) << "the fake was stopped after " << lived.count() << " ms";
        EXPECT_LE(lived, limit + 500ms) << "the fake was stopped after " << lived.count() << " ms";
    };
}

/// The row of a product that never ends, for `case_name`: a case that demands exit code 0 fails
/// on the missing code; the others judge only what was written before the limit.
FaultRow hangs_until_limit(std::string_view case_name) {
    const std::string name = fmt::format("stopped_at_limit_{}", case_name);
    const bool exit_code_free = case_name == k_init_stale || case_name == k_stale_start;
    if (exit_code_free) {
        return passes(name, "hang", case_name);
    }
    return message_starts_with(fails_exit_check(name, "hang", case_name, "None", ""));
}

}  // namespace

std::vector<FaultRow> command_rows() {
    std::vector<FaultRow> rows;
    for (const auto c : k_all_cases) {
        rows.push_back(checked(passes(fmt::format("sandbox_as_promised_{}", c), "sandbox_check", c),
                               expect_command_of(c)));
    }
    for (const auto c : k_all_cases) {
        rows.push_back(
            checked(hangs_until_limit(c), expect_stopped_at(is_download_case(c) ? 10s : 15s)));
    }
    return rows;
}

}  // namespace fault_table
