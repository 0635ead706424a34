#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "fault_row.hpp"
#include "sanitizers.hpp"

namespace fault_table {

namespace {

// The exit status is derived from the verdict, so the two cannot disagree: ok gives 0, failed
// gives 101. Fields not set here keep their defaults, such as Product::fake and an empty check.
FaultRow row_of(std::string name, std::string behaviour, std::string_view case_name,
                Verdict verdict, std::optional<std::string> failure) {
    FaultRow row{};
    row.name = std::move(name);
    row.behaviour = std::move(behaviour);
    row.case_name = std::string(case_name);
    row.exit_status = verdict == Verdict::ok ? 0 : 101;
    row.verdict = verdict;
    row.failure = std::move(failure);
    return row;
}

}  // namespace

FaultRow passes(std::string name, std::string behaviour, std::string_view case_name) {
    return row_of(std::move(name), std::move(behaviour), case_name, Verdict::ok, std::nullopt);
}

FaultRow fails(std::string name, std::string behaviour, std::string_view case_name,
               std::string_view message) {
    // The message is an argument, not the format string, so placeholders such as {home} in it come
    // through unfilled.
    return row_of(std::move(name), std::move(behaviour), case_name, Verdict::failed,
                  fmt::format("Failed\n{}", message));
}

FaultRow fails_exit_check(std::string name, std::string behaviour, std::string_view case_name,
                          std::string_view observed, std::string_view message) {
    return row_of(std::move(name), std::move(behaviour), case_name, Verdict::failed,
                  fmt::format("Expected equality of these values:\n"
                              "  exit_code\n"
                              "    Which is: {}\n"
                              "  ExitCode::some(0)\n"
                              "    Which is: Some(0)\n"
                              "{}",
                              observed, message));
}

FaultRow checked(FaultRow row, std::function<void(const RowRun&)> check) {
    // Replaces a check set earlier: of two nested calls, only the outer one's check remains.
    row.check = std::move(check);
    return row;
}

FaultRow message_starts_with(FaultRow row) {
    row.failure_is_prefix = true;
    return row;
}

FaultRow unconfined(FaultRow row) {
    row.containment_off = "landlock,mounts";
    return row;
}

FaultRow sandbox_on_disk(FaultRow row) {
    row.containment_off += row.containment_off.empty() ? "sandbox_fs" : ",sandbox_fs";
    return row;
}

FaultRow laid_out(FaultRow row, std::function<void(const std::filesystem::path&)> lay) {
    row.lay_outside = std::move(lay);
    return row;
}

void expect_no_hang(const RowRun& run) {
    EXPECT_LT(run.elapsed, k_no_hang_bound)
        << "the suite took " << std::chrono::duration<double>(run.elapsed).count() << " s";
}

void expect_bounded(const RowRun& run) {
    expect_no_hang(run);
    // A sanitizer's shadow memory and history (the address sanitizer's quarantine holds up to
    // 256 MiB) are no part of the suite's own memory; the plain build holds the bound.
    if (!k_memory_sanitizer) {
        EXPECT_LE(run.peak_resident_kib, k_peak_resident_bound_kib);
    }
}

void expect_trace_note(const RowRun& run, const std::vector<std::string>& notes) {
    constexpr std::string_view header = "\nGoogle Test trace:\n";
    const std::string& out = run.outcome.stdout_bytes;
    const auto trace = out.find(header);
    // Leaves the function when there is no trace; otherwise npos plus the header's length would
    // wrap round to a small, wrong offset.
    ASSERT_NE(trace, std::string::npos) << "no trace after the failure";
    const auto line_at = trace + header.size();
    // Takes only the first line of the trace; with no newline after it, substr stops at the end of
    // the text.
    const std::string line = out.substr(line_at, out.find('\n', line_at) - line_at);
    EXPECT_TRUE(std::any_of(notes.begin(), notes.end(),
                            [&](const std::string& note) { return line.ends_with(": " + note); }))
        << "trace line: " << line;
}

void expect_note(const RowRun& run, const std::string& note) {
    constexpr std::string_view header = "\nGoogle Test trace:\n";
    const std::string& out = run.outcome.stdout_bytes;
    const auto trace = out.find(header);
    ASSERT_NE(trace, std::string::npos) << "no trace after the failure";
    // Each note is one trace line "<file>:<line>: <note>"; a note of several lines is not one
    // of these.
    EXPECT_NE(out.find(": " + note + "\n", trace), std::string::npos) << "no trace note: " << note;
}

std::string literally(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c;
        if (c == '{') {
            out += '{';
        }
    }
    return out;
}

std::vector<FaultRow> joined(std::initializer_list<std::vector<FaultRow>> groups) {
    std::vector<FaultRow> rows;
    for (const std::vector<FaultRow>& group : groups) {
        // Rows are copied, since the elements of an initializer_list are const.
        rows.insert(rows.end(), group.begin(), group.end());
    }
    return rows;
}

std::vector<FaultRow> all_rows() {
    return joined({listener_rows(), download_rows(), frame_rows(), command_rows()});
}

}  // namespace fault_table
