// Rows for the two psyche-download cases: each failure of their tables caused by one fault of the
// product, and the products that differ only where the cases leave the download free.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_contract.hpp"
#include "fault_row.hpp"
#include "run_outcome.hpp"

namespace fault_table {
namespace {

const std::string k_context_file = "{home}/.zor/psyches/tracked/agents/{agent}/live_context.md";
const std::string k_not_utf8 =
    "cannot read " + k_context_file + ": stream did not contain valid UTF-8";
const std::string k_cannot_read_context = "cannot read " + k_context_file + ": ";
/// The suite's refusal of a context file larger than it reads.
std::string too_large(std::uint64_t size) {
    return fmt::format(
        "{}it holds {} bytes, more than the 67108864 bytes (64 MiB) the suite reads "
        "of a file",
        k_cannot_read_context, size);
}

/// What a message shows of a text that the fake padded past the 64 KiB bound, after the
/// text's first `prefix` bytes: the ASCII padding up to the two-byte character across the
/// bound, then the note of the characters left out.
std::string padded_tail(std::size_t prefix) {
    return std::string(fake_vesk::k_padded_char_at - prefix, 'x');
}
const std::string k_padding_left_out =
    fmt::format("\u2026 [{} more bytes not shown]", 2 * fake_vesk::k_padded_chars);

/// "## Pending Commune (written <23-byte time>)\n" and the blank line after it.
constexpr std::size_t k_commune_header_bytes = 54;
/// "delta content for SC6\n\n": the commune section without its header.
constexpr std::size_t k_commune_body_bytes = 23;

void lay_data_dir(const std::filesystem::path& outside) {
    std::filesystem::create_directory(outside / "zor");
}

/// The listing of the crowded data directory stops within the bound and says so.
void expect_crowded_listing_cut(const RowRun& run) {
    const std::string& out = run.outcome.stdout_bytes;
    const auto at = out.find("ZOR_HOME contents under ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    // The message keeps the contract's list; a note says the listing stopped.
    EXPECT_TRUE(line.ends_with("\"]") || line.ends_with(" more bytes not shown]"))
        << line.substr(line.size() - 200);
    expect_note(run, run.expand("the suite stopped listing {home}/.zor once the paths it read "
                                "filled the 64 KiB a message shows: further entries not read"));
    // The entries shown hold at most 64 KiB of paths; quoting adds four bytes to each.
    EXPECT_LT(line.size(), std::size_t{2} * (std::size_t{64} << 10));
    const auto shown = static_cast<int>(std::count(line.begin(), line.end(), ',')) - 1;
    EXPECT_GT(shown, 0);
    EXPECT_LT(shown, fake_vesk::k_crowded_entries);
}

const std::vector<std::string> k_killed_at_limit = {"vesk was killed at the 10 s limit"};

const std::string k_commune_section =
    "## Pending Commune (written {commune_written})\n\ndelta content for SC6\n\n";
const std::string k_one_exit =
    "psyche-download MUST exit 0 (Pending append makes payload Some); got code=";
const std::string k_one_stdout_header =
    "expected mtime-shaped Pending Commune header on stdout; got: ";

const std::string k_both_sections =
    "## Pending Commune (written {commune_written})\n\ncommune body one\n\n"
    "## Pending Signoff (written {signoff_written})\n\nsignoff body two\n\n";
const std::string k_both_sections_reversed =
    "## Pending Signoff (written {signoff_written})\n\nsignoff body two\n\n"
    "## Pending Commune (written {commune_written})\n\ncommune body one\n\n";
/// The same, quoted and escaped as the case shows a context file.
const std::string k_both_sections_reversed_quoted =
    R"("## Pending Signoff (written {signoff_written})\n\nsignoff body two\n\n)"
    R"(## Pending Commune (written {commune_written})\n\ncommune body one\n\n")";

/// The cap-exceeded message of a download that flooded standard output before its one section.
std::string flooded_stdout_message() {
    // The section as the fake prints it; its time of writing always has this length.
    const std::size_t section = std::string(
                                    "## Pending Commune (written 2026-01-01 00:00:00 UTC)\n\n"
                                    "delta content for SC6\n\n")
                                    .size();
    const std::uint64_t written = fake_vesk::k_stdout_flood_bytes + section;
    return fmt::format(
        "cannot judge standard output: the product wrote {} bytes, more than the 64 MiB the "
        "suite keeps ({} bytes not kept)",
        written, written - support::k_default_capture_cap);
}

/// The exit-code message of a download that flooded both streams past the capture cap after its
/// one section and then exited 1: each stream's first and last 32 KiB of what the runner kept,
/// the count of the bytes between, and the count of those it did not keep.
std::string flooded_exit_1_message() {
    const std::size_t section = std::string(
                                    "## Pending Commune (written 2026-01-01 00:00:00 UTC)\n\n"
                                    "delta content for SC6\n\n")
                                    .size();
    const std::string exit_line = "exiting with code 1\n";
    const std::size_t end = std::size_t{32} << 10;  // what a message shows of each end
    const std::size_t kept = support::k_default_capture_cap;
    // `start` is what precedes the flood, `start_bytes` long once its placeholder is filled.
    const auto stream = [&](std::string_view start, std::size_t start_bytes,
                            std::uint64_t written) {
        return fmt::format(
            "{}{}\u2026 [{} bytes not shown] \u2026{}\u2026 [{} more bytes the "
            "suite did not keep]",
            start, std::string(end - start_bytes, 'f'), kept - 2 * end, std::string(end, 'f'),
            written - kept);
    };
    return fmt::format("{}Some(1) stdout={} stderr={}", k_one_exit,
                       stream(k_commune_section, section, section + fake_vesk::k_flood_after_bytes),
                       stream("", 0, fake_vesk::k_flood_after_bytes + exit_line.size()));
}

/// What the download case shows of its standard output padded past the 64 KiB bound after the
/// header: the first and the last 32 KiB, the last ending in the two-byte characters.
std::string padded_stdout_shown() {
    const std::size_t end = std::size_t{32} << 10;
    const std::size_t whole = fake_vesk::k_padded_char_at + 2 * fake_vesk::k_padded_chars;
    std::string tail(fake_vesk::k_padded_char_at - (whole - end), 'x');
    for (std::size_t i = 0; i < fake_vesk::k_padded_chars; ++i) {
        tail += "\u00e9";
    }
    return std::string(end - k_commune_header_bytes, 'x') +
           fmt::format("\u2026 [{} bytes not shown] \u2026", whole - 2 * end) + tail;
}

std::vector<FaultRow> one_pending_rows() {
    const auto c = k_download;
    return {
        passes("download_good", "good", c),
        passes("download_extra_output", "extra_output", c),
        passes("download_reads_stdin_first", "reads_stdin_first", c),
        passes("download_stderr_not_utf8", "stderr_not_utf8", c),
        passes("download_bodies_far_from_headers", "bodies_far_from_headers", c),
        passes("download_header_without_time", "header_without_time", c),
        passes("download_data_dir_behind_relative_link", "data_dir_behind_relative_link", c),
        passes("download_data_dir_behind_absolute_link", "data_dir_behind_absolute_link", c),
        fails_exit_check(
            "download_exit_1", "exit_1", c, "Some(1)",
            k_one_exit + "Some(1) stdout=" + k_commune_section + " stderr=exiting with code 1\n"),
        fails("download_header_without_final_space", "header_no_final_space", c,
              k_one_stdout_header + "## Pending Commune (written\n\ndelta content for SC6\n\n"),
        fails("download_header_lower_case", "header_lower_case", c,
              k_one_stdout_header +
                  "## pending commune (written {commune_written})\n\ndelta content for SC6\n\n"),
        fails("download_header_on_stderr", "header_on_stderr", c,
              k_one_stdout_header + "\ndelta content for SC6\n\n"),
        fails("download_body_without_header", "header_absent", c,
              k_one_stdout_header + "delta content for SC6\n\n"),
        fails("download_body_missing_on_stdout", "stdout_without_bodies", c,
              "expected commune body on stdout; got: ## Pending Commune (written "
              "{commune_written})\n\n"),
        fails("download_consumes_drop", "consumes_commune", c,
              "D-E-01: drop file must persist post-run (psyche-download is read-only); expected "
              "at {home}/work/.claude/{agent}-commune.md"),
        fails("download_no_context_no_data_dir", "context_missing", c,
              "on-disk context file must be created at " + k_context_file +
                  "; ZOR_HOME contents under {home}/.zor = []"),
        fails("download_no_context_with_data_dir", "context_missing_with_data_dir", c,
              "on-disk context file must be created at " + k_context_file +
                  R"(; ZOR_HOME contents under {home}/.zor = ["{home}/.zor/psyches"])"),
        // A data directory that is a file is not listed: the message's listing is empty, and a
        // note says why.
        checked(fails("download_no_context_data_dir_file", "data_dir_file", c,
                      "on-disk context file must be created at " + k_context_file +
                          "; ZOR_HOME contents under {home}/.zor = []"),
                [](const RowRun& run) {
                    expect_note(run, run.expand("the suite did not list {home}/.zor: {home}/.zor "
                                                "is not a directory (a regular file)"));
                }),
        fails("download_context_not_utf8", "context_not_utf8", c, k_not_utf8),
        fails("download_context_without_header", "context_without_headers", c,
              R"(on-disk context missing header; got: "delta content for SC6\n\n")"),
        fails(
            "download_context_without_body", "context_without_bodies", c,
            R"(on-disk context missing body; got: "## Pending Commune (written {commune_written})\n\n")"),

        // Standard output past the capture cap: what the suite kept cannot tell whether the
        // header came, so the case fails and says why; the suite's memory stays bounded.
        checked(fails("download_stdout_flood", "floods_stdout", c, flooded_stdout_message()),
                expect_bounded),
        // Texts that must be present and are found in the part kept pass, whatever came after;
        // one that is not found there may lie in the part not kept, so the case cannot judge.
        checked(passes("download_found_before_flood", "floods_after_output", c), expect_bounded),
        // The count of what a message leaves out includes what the runner did not keep.
        checked(fails_exit_check("download_exit_1_after_flood", "floods_after_output_exit_1", c,
                                 "Some(1)", flooded_exit_1_message()),
                expect_bounded),
        checked(message_starts_with(fails("download_header_absent_before_flood",
                                          "header_absent_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),

        // Context files the suite must not read, and texts longer than a message shows.
        checked(fails("download_context_fifo", "context_fifo", c,
                      k_cannot_read_context + "not a regular file (a FIFO)"),
                expect_no_hang),
        fails("download_context_directory", "context_directory", c,
              k_cannot_read_context + "not a regular file (a directory)"),
        checked(
            fails("download_context_huge", "context_huge", c, too_large(fake_vesk::k_context_huge)),
            expect_bounded),
        unconfined(laid_out(
            fails("download_data_dir_link_outside", "data_dir_link_outside", c,
                  k_cannot_read_context + R"({home}/.zor is a symbolic link to "{outside}/zor")" +
                      k_leads_out),
            lay_data_dir)),
        fails("download_context_past_shown_bound", "context_without_headers_padded", c,
              R"(on-disk context missing header; got: "delta content for SC6\n\n)" +
                  padded_tail(k_commune_body_bytes) + "\"" + k_padding_left_out),
        fails("download_stdout_past_shown_bound", "stdout_without_bodies_padded", c,
              "expected commune body on stdout; got: ## Pending Commune (written "
              "{commune_written})\n\n" +
                  padded_stdout_shown()),
        checked(message_starts_with(fails(
                    "download_crowded_data_dir_listing", "context_missing_with_crowded_data_dir", c,
                    "on-disk context file must be created at " + k_context_file +
                        "; ZOR_HOME contents under {home}/.zor = [\"{home}/.zor/")),
                expect_crowded_listing_cut),
        // A body not found in the part of standard output kept may lie in the part not kept.
        checked(message_starts_with(fails("download_body_absent_before_flood",
                                          "stdout_without_bodies_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
    };
}

std::vector<FaultRow> both_pending_rows() {
    const auto c = k_download_both;
    return {
        passes("download_both_good", "good", c),
        // Both headers, their order and both bodies all lie in the part kept.
        checked(passes("download_both_found_before_flood", "floods_after_output", c),
                expect_bounded),
        passes("download_both_extra_output", "extra_output", c),
        passes("download_both_reads_stdin_first", "reads_stdin_first", c),
        passes("download_both_stderr_not_utf8", "stderr_not_utf8", c),
        passes("download_both_bodies_far_from_headers", "bodies_far_from_headers", c),
        passes("download_both_bodies_swapped", "bodies_swapped", c),
        passes("download_both_header_without_time", "header_without_time", c),
        fails_exit_check("download_both_exit_1", "exit_1", c, "Some(1)",
                         "psyche-download exit 0; stdout=" + k_both_sections),
        checked(fails_exit_check("download_both_hangs_past_limit", "hang", c, "None",
                                 "psyche-download exit 0; stdout=" + k_both_sections),
                [](const RowRun& run) { expect_trace_note(run, k_killed_at_limit); }),
        fails("download_both_headers_lower_case", "header_lower_case", c,
              "missing Pending Commune mtime header"),
        fails("download_both_header_without_final_space", "header_no_final_space", c,
              "missing Pending Commune mtime header"),
        fails("download_both_signoff_section_missing", "stdout_commune_only", c,
              "missing Pending Signoff mtime header"),
        fails("download_both_signoff_first_on_stdout", "stdout_signoff_first", c,
              "commune must precede signoff in append order (D11); commune@72 signoff@0 stdout=" +
                  k_both_sections_reversed),
        fails("download_both_first_signoff_before_commune", "stdout_signoff_around_commune", c,
              "commune must precede signoff in append order (D11); commune@72 signoff@0 stdout=" +
                  k_both_sections_reversed +
                  "## Pending Signoff (written {signoff_written})\n\nsignoff body two\n\n"),
        fails("download_both_bodies_missing_on_stdout", "stdout_without_bodies", c,
              R"(assertion failed: stdout.contains("commune body one"))"),
        fails("download_both_signoff_body_missing_on_stdout", "stdout_without_signoff_body", c,
              R"(assertion failed: stdout.contains("signoff body two"))"),
        fails("download_both_consumes_commune", "consumes_commune", c,
              "D-E-01: commune drop must persist: {home}/work/.claude/{agent}-commune.md"),
        fails("download_both_consumes_signoff", "consumes_signoff", c,
              "D-E-01: signoff drop must persist: {home}/work/.claude/{agent}-signoff.md"),
        fails("download_both_no_context", "context_missing", c,
              "on-disk context file must be created: " + k_context_file),
        fails("download_both_no_context_with_data_dir", "context_missing_with_data_dir", c,
              "on-disk context file must be created: " + k_context_file),
        fails("download_both_context_not_utf8", "context_not_utf8", c, k_not_utf8),
        fails("download_both_context_without_headers", "context_without_headers", c,
              "on-disk context missing commune header"),
        fails("download_both_context_signoff_section_missing", "context_commune_only", c,
              "on-disk context missing signoff header"),
        fails("download_both_context_signoff_first", "context_signoff_first", c,
              "on-disk commune must precede signoff: " + k_both_sections_reversed_quoted),
        fails("download_both_context_without_bodies", "context_without_bodies", c,
              R"(assertion failed: ctx_body.contains("commune body one"))"),
        fails("download_both_context_without_signoff_body", "context_without_signoff_body", c,
              R"(assertion failed: ctx_body.contains("signoff body two"))"),

        // Context files the suite must not read.
        checked(fails("download_both_context_fifo", "context_fifo", c,
                      k_cannot_read_context + "not a regular file (a FIFO)"),
                expect_no_hang),
        fails("download_both_context_just_over_bound", "context_just_over_bound", c,
              too_large(fake_vesk::k_context_just_over_bound)),
        // An empty directory outside: the fake writes the context there itself.
        unconfined(laid_out(
            fails("download_both_context_link_outside", "context_link_outside", c,
                  k_cannot_read_context + k_context_file +
                      R"( is a symbolic link to "{outside}/live_context.md")" + k_leads_out),
            [](const std::filesystem::path&) {})),
        // Each text not found in the part of standard output kept may lie in the part not kept.
        checked(message_starts_with(fails("download_both_headers_absent_before_flood",
                                          "header_absent_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
        checked(message_starts_with(fails("download_both_signoff_section_absent_before_flood",
                                          "stdout_commune_only_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
        checked(message_starts_with(fails("download_both_bodies_absent_before_flood",
                                          "stdout_without_bodies_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
        checked(message_starts_with(fails("download_both_signoff_body_absent_before_flood",
                                          "stdout_without_signoff_body_floods_after", c,
                                          "cannot judge standard output: the product wrote ")),
                expect_bounded),
    };
}

}  // namespace

std::vector<FaultRow> download_rows() {
    return joined({one_pending_rows(), both_pending_rows()});
}

}  // namespace fault_table
