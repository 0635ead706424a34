#pragma once

// A deliberately strict reader of the spool's file_drop event element, for the fuzzer: it
// accepts exactly the canonical form the product writes and nothing else, so any drift in the
// escaping shows up as a parse failure rather than as a quietly different reading.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk::fuzz {

/// One element `<event a="v" ...>text</event>`, its attributes in written order, all unescaped.
struct ParsedEvent {
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;
};

/// Parses `body` as exactly one event element, or returns why it is not one. Rules:
/// - attribute names are [a-z]+, each appears once, values are double-quoted;
/// - values hold no raw `& < > " '` and no raw control character;
/// - the text holds no raw `& < > " '` and no raw control character other than tab, LF, CR;
/// - references are `&amp; &lt; &gt; &quot; &apos;` or `&#xN;` (upper-case hex, no leading
///   zeros) naming a control character that could not appear raw in that place;
/// - nothing follows `</event>`.
struct ParseResult {
    std::optional<ParsedEvent> event;
    std::string problem;  ///< why parsing failed, when event is empty
};
ParseResult parse_event_strictly(std::string_view body);

}  // namespace vesk::fuzz
