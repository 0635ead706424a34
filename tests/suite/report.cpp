#include "report.hpp"

#include <algorithm>

#include "text.hpp"

namespace suite {

std::string to_string(const ExitCode& exit_code) {
    return exit_code.code ? fmt::format("Some({})", *exit_code.code) : std::string("None");
}

void PrintTo(const ExitCode& exit_code, std::ostream* out) {
    *out << to_string(exit_code);
}

std::string quote_escaped(std::string_view text) {
    // Bytes that are not UTF-8 (a file name may hold any) are shown as U+FFFD, so that a report
    // stays valid UTF-8.
    return support::quoted_single_line(support::lossy_utf8(text));
}

std::string quote_escaped_list(const std::vector<std::string>& texts) {
    std::string list = "[";
    for (const std::string& text : texts) {
        if (list.size() > 1) {
            list += ", ";
        }
        list += quote_escaped(text);
    }
    return list + "]";
}

// What a failure message shows of a text. Whatever a product writes, a report stays readable:
// each text it quotes (an output, a context file, a list of bodies, a listing) is cut past a
// bound, with a note of how much was left out, and shown terminal-safe: no control character
// but newline and tab reaches a terminal, and nothing an XML report cannot hold.

std::size_t cut_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return text.size();
    }
    std::size_t cut = limit;
    // text[cut] is the first byte left out; while it continues a sequence (10xxxxxx), the
    // sequence began inside the part shown. A sequence has at most three continuation bytes.
    for (int back = 0;
         back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++back) {
        --cut;
    }
    return cut;
}

std::size_t end_at_character(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) {
        return 0;
    }
    std::size_t start = text.size() - limit;
    // While text[start] continues a sequence, the sequence began before the part shown.
    for (int ahead = 0; ahead < 3 && start < text.size() &&
                        (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++ahead) {
        ++start;
    }
    return start;
}

std::string left_out_note(std::uint64_t bytes) {
    return fmt::format("\u2026 [{} more bytes not shown]", bytes);
}

std::string between_note(std::uint64_t bytes) {
    return fmt::format("\u2026 [{} bytes not shown] \u2026", bytes);
}

std::string shown(std::string_view text, std::uint64_t not_kept) {
    std::string out;
    if (text.size() <= k_shown_text_limit) {
        out = support::terminal_safe(text);
    } else {
        const std::size_t head = cut_at_character(text, k_shown_end_bytes);
        const std::size_t tail = end_at_character(text, k_shown_end_bytes);
        out = support::terminal_safe(text.substr(0, head)) + between_note(tail - head) +
              support::terminal_safe(text.substr(tail));
    }
    if (not_kept > 0) {
        out += fmt::format("\u2026 [{} more bytes the suite did not keep]", not_kept);
    }
    return out;
}

std::string shown_quoted(std::string_view text) {
    const std::size_t cut = cut_at_character(text, k_shown_text_limit);
    std::string quoted = quote_escaped(text.substr(0, cut));
    if (cut < text.size()) {
        quoted += left_out_note(text.size() - cut);
    }
    return quoted;
}

ShownEntries fit_entries(const std::vector<std::string>& texts) {
    ShownEntries fit;
    std::size_t room = k_shown_text_limit;
    for (const std::string& text : texts) {
        if (fit.cut) {
            fit.left_out += text.size();
            continue;
        }
        const std::size_t cut = cut_at_character(text, room);
        if (cut == text.size()) {
            fit.entries.push_back(text);
            room -= cut;
            continue;
        }
        if (cut > 0) {
            fit.entries.push_back(text.substr(0, cut));
        }
        fit.left_out += text.size() - cut;
        fit.cut = true;
    }
    return fit;
}

std::string shown_list(const std::vector<std::string>& texts) {
    const ShownEntries fit = fit_entries(texts);
    std::string list = quote_escaped_list(fit.entries);
    if (fit.cut) {
        list += left_out_note(fit.left_out);
    }
    return list;
}

std::string text_of(std::string_view bytes) {
    return support::lossy_utf8(bytes);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

namespace {

/// Whether `c` can go on with an agent's name. ASCII only: the locale must not decide what an
/// agent name is.
bool continues_name(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

/// The most of what follows a status that its note quotes.
constexpr std::size_t k_quoted_after_status = 80;

}  // namespace

bool contains_status(std::string_view text, std::string_view status) {
    for (auto at = text.find(status); at != std::string_view::npos;
         at = text.find(status, at + 1)) {
        const auto after = at + status.size();
        if (after == text.size() || !continues_name(text[after])) {
            return true;
        }
    }
    return false;
}

std::vector<std::string> status_goes_on_notes(std::string_view text, std::string_view status) {
    const auto at = text.find(status);
    if (at == std::string_view::npos || contains_status(text, status)) {
        return {};
    }
    std::string_view after = text.substr(at + status.size());
    after = after.substr(0, std::min(after.find('\n'), after.size()));
    const std::size_t cut = cut_at_character(after, k_quoted_after_status);
    // Every occurrence goes on with a name, so the first is followed by a character of one.
    return {
        fmt::format("standard error holds {} only followed by {}{}: the status counts only "
                    "where the agent's name ends, and '{}' goes on with a name",
                    support::terminal_safe(status), quote_escaped(after.substr(0, cut)),
                    cut < after.size() ? "\u2026" : "", after.front())};
}

}  // namespace suite
