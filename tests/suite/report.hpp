#pragma once

// How a case reports: the failure of a set-up step, the check macros, exit codes as the messages
// show them, and the bounded, quoted forms of the texts a failure message quotes.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "notes.hpp"

namespace suite {

/// A set-up step that could not be done (a directory, a file, a start of the product). It ends
/// the case; the harness reports its message at the step's position.
class StepFailure : public std::runtime_error {
  public:
    StepFailure(const std::string& message, std::source_location where)
        : std::runtime_error(message), m_where(where) {}
    const std::source_location& where() const { return m_where; }

  private:
    std::source_location m_where;
};

/// Ends the case at once with `message` when `condition` does not hold; the notes of the case
/// follow the message (NotedMessage).
#define CHECK_OR_FAIL(condition, ...) \
    if (condition) {                  \
    } else                            \
        GTEST_FAIL() << ::suite::NotedMessage(fmt::format(__VA_ARGS__))

/// A check without a message of its own reports the expression it tested.
#define CHECK_EXPR(condition, expression_text) \
    CHECK_OR_FAIL(condition, "assertion failed: {}", expression_text)

/// An exit code as the cases show it: Some(<code>) or None.
struct ExitCode {
    std::optional<std::int32_t> code;

    static ExitCode some(std::int32_t value) { return ExitCode{value}; }
    bool operator==(const ExitCode&) const = default;
};

std::string to_string(const ExitCode& exit_code);

/// Used by GoogleTest when an equality check on exit codes fails.
void PrintTo(const ExitCode& exit_code, std::ostream* out);

/// A text quoted and escaped: double quotes around it, with double quotes and backslashes
/// backslash-escaped, newline and tab as \n and \t, and every other control character (C0, DEL,
/// C1) and the non-characters U+FFFE and U+FFFF as \u{..} escapes (support::quoted_single_line);
/// every other character stays as it is.
std::string quote_escaped(std::string_view text);

/// A list of texts, each quoted and escaped, in "[" and "]" with ", " between entries.
std::string quote_escaped_list(const std::vector<std::string>& texts);

/// The most bytes of one text a failure message quotes. Every real output and context file of
/// the cases is a few hundred bytes and is shown whole; a product that floods one still gets a
/// report that a terminal and a CI log can hold.
inline constexpr std::size_t k_shown_text_limit = std::size_t{64} << 10;

/// How much of each end of an output a failure message shows when it cannot show all of it: a
/// product's error usually stands at the end of what it wrote, its cause often at the start.
inline constexpr std::size_t k_shown_end_bytes = k_shown_text_limit / 2;

/// The length of the longest start of `text` of at most `limit` bytes that does not end inside a
/// UTF-8 sequence: a cut never splits a character.
std::size_t cut_at_character(std::string_view text, std::size_t limit);

/// Where the longest end of `text` of at most `limit` bytes that does not begin inside a UTF-8
/// sequence begins.
std::size_t end_at_character(std::string_view text, std::size_t limit);

/// The note after a text that was cut.
std::string left_out_note(std::uint64_t bytes);

/// The note between the start and the end of an output that was cut.
std::string between_note(std::uint64_t bytes);

/// `text`, an output of the product, as a failure message shows it: whole up to
/// k_shown_text_limit, else its first and its last k_shown_end_bytes, each cut at a character
/// boundary, with between_note() of the bytes between; terminal-safe, escaped after the cut so
/// that the bound counts the text's own bytes. `not_kept` is what the runner read past its
/// capture cap after `text`: a note after the end shown counts it, since that end is then the
/// end of what was kept, not of the output.
std::string shown(std::string_view text, std::uint64_t not_kept = 0);

/// `text` quoted and escaped as a failure message shows it: cut before escaping, so the bound
/// counts the text's own bytes; the note stands after the closing quote.
std::string shown_quoted(std::string_view text);

/// The entries of a list that a failure message shows: all of them while their bytes fit
/// k_shown_text_limit; the entry that crosses the bound is cut at a character boundary and the
/// rest left out.
struct ShownEntries {
    std::vector<std::string> entries;
    /// Bytes of the entries left out, the cut part of the crossing entry included.
    std::uint64_t left_out = 0;
    bool cut = false;
};

ShownEntries fit_entries(const std::vector<std::string>& texts);

/// A list of texts, quoted and escaped as quote_escaped_list() does, cut as fit_entries() says,
/// with a note of the bytes left out.
std::string shown_list(const std::vector<std::string>& texts);

/// Output bytes as the cases judge them: UTF-8, each invalid sequence replaced by U+FFFD.
std::string text_of(std::string_view bytes);

/// Whether `part` occurs in `text`, at any position.
bool contains(std::string_view text, std::string_view part);

/// Whether `status` occurs in `text` as a whole status: followed by the end of the text or by a
/// character that cannot continue an agent name (not a letter, a digit, '-' or '_'). A status that
/// names this agent must not be taken from one that names an agent whose name extends it, such
/// as "<agent>-psyche".
bool contains_status(std::string_view text, std::string_view status);

/// Where `status` stands in `text` only as the start of a longer name: a note that quotes what
/// follows its first such occurrence (to the end of its line, at most 80 bytes) and says why it
/// does not count. None when `status` counts (contains_status()) or is not in `text` at all.
std::vector<std::string> status_goes_on_notes(std::string_view text, std::string_view status);

}  // namespace suite
