#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "drop_file.hpp"

namespace vesk {

/// `text` with & < > " ' escaped, for use as XML element content. Control characters other than
/// tab, line feed and carriage return become numeric references (&#x0; ...).
std::string escape_xml_text(std::string_view text);

/// `text` with & < > " ' and every control character escaped, for use inside a double- or
/// single-quoted XML attribute.
std::string escape_xml_attribute(std::string_view text);

/// What an event body says about one drop.
struct FileDropFacts {
    DropKind kind;
    std::string agent;  ///< the agent whose drop it is (not the psyche agent)
    std::filesystem::path path;
    FileTime written;
    std::string body;  ///< raw drop content; need not be valid UTF-8
};

/// The spool body of a file_drop event: one element
///   <event type="file_drop" kind="commune" agent="A" path="/w/.claude/A-commune.md"
///          written="2026-12-20T04:37:37.123456789Z">escaped body</event>
/// Path and body are made valid UTF-8 (invalid sequences become U+FFFD) and then
/// escaped, so drop content can never forge an attribute: a body holding kind="signoff" appears
/// as kind=&quot;signoff&quot;. Pure function, safe to fuzz.
std::string file_drop_event_body(const FileDropFacts& facts);

}  // namespace vesk
