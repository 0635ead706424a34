/*
 * Parses one serialized <event> element and accepts only a single spelling of each character.
 * parse_event_strictly walks the start tag with one running position, then hands each attribute
 * value and the element text to unescape, which decodes references through read_reference. Raw
 * bytes and hex references are both judged by allowed_raw, so a control character is taken either
 * raw or as a reference in a given place, never both. The first deviation ends the parse with a
 * message and no event.
 */
#include "strict_event_parser.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace vesk::fuzz {
namespace {

bool is_control(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f;
}

// The five characters with named references are refused raw in text too, quotes included. Bytes
// from 0x80 up pass unchanged.
bool allowed_raw(unsigned char byte, bool in_attribute) {
    if (byte == '&' || byte == '<' || byte == '>' || byte == '"' || byte == '\'') {
        return false;
    }
    if (!is_control(byte)) {
        return true;
    }
    // Tab, newline and carriage return stand raw in text only; in an attribute a tab has to be
    // written &#x9; instead.
    return !in_attribute && (byte == '\t' || byte == '\n' || byte == '\r');
}

/// Reads one reference starting at `s[pos] == '&'`; the character it stands for, or nullopt.
std::optional<char> read_reference(std::string_view s, std::size_t& pos, bool in_attribute) {
    static constexpr std::array<std::pair<std::string_view, char>, 5> k_named{{
        {"&amp;", '&'},
        {"&lt;", '<'},
        {"&gt;", '>'},
        {"&quot;", '"'},
        {"&apos;", '\''},
    }};
    // `pos` moves only when a reference is accepted; on failure it still points at the '&'.
    for (const auto& [name, c] : k_named) {
        if (s.substr(pos, name.size()) == name) {
            pos += name.size();
            return c;
        }
    }
    if (s.substr(pos, 3) != "&#x") {
        return std::nullopt;
    }
    std::size_t at = pos + 3;
    unsigned value = 0;
    const std::size_t digits_start = at;
    // Three digits at most keep `value` within 0xFFF; a fourth would sit where the ';' is expected
    // and be refused.
    while (at < s.size() && at - digits_start < 3) {
        const char c = s[at];
        if (c >= '0' && c <= '9') {
            value = value * 16 + static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            // Upper case only: &#x1F; gives 1 * 16 + 15 = 31, while in &#x1f; the 'f' stops the
            // loop and fails the ';' test.
            value = value * 16 + static_cast<unsigned>(c - 'A' + 10);
        } else {
            break;
        }
        ++at;
    }
    const std::size_t digits = at - digits_start;
    if (digits == 0 || at >= s.size() || s[at] != ';') {
        return std::nullopt;
    }
    // Canonical: no leading zeros, and only for what may not appear raw here.
    if (digits > 1 && s[digits_start] == '0') {
        return std::nullopt;
    }
    const auto byte = static_cast<unsigned char>(value);
    // The range test uses the unnarrowed value, since 0x109 would otherwise shrink to 0x09 and
    // pass as a tab. Printable characters are refused here because they must appear raw or by
    // name.
    if (value > 0x7f || !is_control(byte) || allowed_raw(byte, in_attribute)) {
        return std::nullopt;
    }
    pos = at + 1;
    return static_cast<char>(byte);
}

/// Unescapes `s` (an attribute value or the element text), or returns nullopt when it is not in
/// canonical escaped form.
std::optional<std::string> unescape(std::string_view s, bool in_attribute, std::string& problem) {
    std::string out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto byte = static_cast<unsigned char>(s[pos]);
        if (byte == '&') {
            const std::size_t at = pos;
            const auto c = read_reference(s, pos, in_attribute);
            if (!c) {
                // This offset counts from the start of the value or text, not of the whole body.
                problem = fmt::format("bad reference at {}", at);
                return std::nullopt;
            }
            out.push_back(*c);
        } else if (allowed_raw(byte, in_attribute)) {
            out.push_back(s[pos++]);
        } else {
            problem = fmt::format("raw byte 0x{:02x} at {}", byte, pos);
            return std::nullopt;
        }
    }
    return out;
}

ParseResult failed(std::string problem) {
    return {std::nullopt, std::move(problem)};
}

}  // namespace

// For <event kind="a">b</event>, `pos` starts at 6 on the space, the value is the byte at 13, and
// the text starts at 16 with length 25 - 8 - 16 = 1.
ParseResult parse_event_strictly(std::string_view body) {
    constexpr std::string_view k_open = "<event";
    constexpr std::string_view k_close = "</event>";
    if (!body.starts_with(k_open)) {
        return failed("does not start with <event");
    }
    ParsedEvent event;
    std::size_t pos = k_open.size();
    while (true) {
        if (pos >= body.size()) {
            return failed("start tag not closed");
        }
        if (body[pos] == '>') {
            ++pos;
            break;
        }
        // Exactly one space goes before each attribute and none before '>'. This also refuses a
        // longer tag name such as <events>.
        if (body[pos] != ' ') {
            return failed(fmt::format("expected a space before an attribute at {}", pos));
        }
        ++pos;
        const std::size_t name_start = pos;
        while (pos < body.size() && body[pos] >= 'a' && body[pos] <= 'z') {
            ++pos;
        }
        std::string name(body.substr(name_start, pos - name_start));
        if (name.empty() || body.substr(pos, 2) != "=\"") {
            return failed(fmt::format("malformed attribute at {}", name_start));
        }
        pos += 2;
        // The first quote always ends the value, as a quote inside it must be written &quot;.
        const std::size_t value_end = body.find('"', pos);
        if (value_end == std::string_view::npos) {
            return failed(fmt::format("attribute {} not closed", name));
        }
        std::string problem;
        auto value = unescape(body.substr(pos, value_end - pos), true, problem);
        if (!value) {
            return failed(fmt::format("attribute {}: {}", name, problem));
        }
        const bool repeated =
            std::any_of(event.attributes.begin(), event.attributes.end(),
                        [&](const auto& attribute) { return attribute.first == name; });
        if (repeated) {
            return failed(fmt::format("attribute {} repeated", name));
        }
        event.attributes.emplace_back(std::move(name), std::move(*value));
        pos = value_end + 1;
    }
    // ends_with runs first and guarantees at least 8 bytes, so the subtraction cannot wrap; the
    // second test does the same for the text length below.
    if (!body.ends_with(k_close) || body.size() - k_close.size() < pos) {
        return failed("does not end with </event>");
    }
    std::string problem;
    // Nested elements or an earlier closing tag fail here on their raw '<'; empty text is
    // accepted.
    auto text = unescape(body.substr(pos, body.size() - k_close.size() - pos), false, problem);
    if (!text) {
        return failed("text: " + problem);
    }
    event.text = std::move(*text);
    return {std::move(event), {}};
}

}  // namespace vesk::fuzz
