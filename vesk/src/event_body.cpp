#include "event_body.hpp"

#include <fmt/format.h>

#include "path_bytes.hpp"
#include "utf8.hpp"

namespace vesk {
namespace {

// In attributes every control character is referenced, so that line ends survive attribute
// value normalisation; in text, tab and line ends are ordinary content.
bool needs_reference(char c, bool in_attribute) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
        return false;
    }
    return in_attribute || (c != '\t' && c != '\n' && c != '\r');
}

std::string escape(std::string_view text, bool in_attribute) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // Quotes are escaped in text too: readers find events by plain substring search, and
            // a body must never contain a look-alike of an attribute such as kind="signoff".
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (needs_reference(c, in_attribute)) {
                    out += fmt::format("&#x{:X};", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    return out;
}

}  // namespace

std::string escape_xml_text(std::string_view text) {
    return escape(text, false);
}

std::string escape_xml_attribute(std::string_view text) {
    return escape(text, true);
}

std::string file_drop_event_body(const FileDropFacts& facts) {
    return fmt::format(
        R"(<event type="file_drop" kind="{}" agent="{}" path="{}" written="{}">{}</event>)",
        escape_xml_attribute(drop_kind_name(facts.kind)), escape_xml_attribute(facts.agent),
        escape_xml_attribute(lossy_utf8(path_bytes(facts.path))),
        escape_xml_attribute(rfc3339_utc(facts.written)), escape_xml_text(lossy_utf8(facts.body)));
}

}  // namespace vesk
