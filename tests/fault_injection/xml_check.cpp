/*
 * Checks that a report is well-formed XML made of permitted characters, and gives the first
 * problem with its byte offset, or nothing. One pass over the bytes validates encoding and
 * characters; a recursive-descent parse then follows, in which elements and their content call
 * each other. The parsing steps share one cursor, and each leaves it just past what it consumed.
 * The first failure throws, which unwinds all nesting to the entry point at the end, where it
 * becomes the returned text. Document type declarations are not accepted: "<!DOCTYPE" fails as an
 * element without a name.
 */
#include "xml_check.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <vector>

namespace xml_check {
namespace {

/// Whether a character may stand in a report: XML's Char production, less DEL and C1.
bool allowed(std::uint32_t c) {
    // The gap between 0xD7FF and 0xE000 leaves out the surrogates, and stopping at 0xFFFD leaves
    // out U+FFFE and U+FFFF.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0x7E) ||
           (c >= 0xA0 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Bytes from 0x80 up all count, so a multi-byte character stays whole within a name; which
// character it is goes unchecked.
bool name_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_' || c == ':' || c == '-' || c == '.';
}

/// Thrown inside the checker only: the first problem, with where it is.
struct Problem {
    std::string text;
};

// Good for one document: the cursor starts at 0 and is never reset.
class Checker {
  public:
    explicit Checker(std::string_view document) : m_doc(document) {}

    void run() {
        // Comes first because the parsing steps go byte by byte and rely on valid UTF-8. It counts
        // with its own index, so the cursor is still 0 when parsing starts.
        check_characters();
        skip_misc();
        if (!at("<") || at("</")) {
            fail("no root element");
        }
        element();
        skip_misc();
        if (m_pos != m_doc.size()) {
            fail("content after the root element");
        }
    }

  private:
    [[noreturn]] void fail(std::string_view what) const {
        // The offset is the cursor's, zero-based, so a step that scans with another index must set
        // m_pos before failing.
        throw Problem{fmt::format("{} at byte {}", what, m_pos)};
    }

    // At the end of the document this compares against an empty view and gives false. A cursor
    // beyond the end would make substr throw, so m_pos must not pass the size.
    bool at(std::string_view text) const { return m_doc.substr(m_pos).starts_with(text); }

    /// Decodes the whole document once: valid UTF-8 of allowed characters.
    void check_characters() {
        std::size_t i = 0;
        while (i < m_doc.size()) {
            const auto lead = static_cast<unsigned char>(m_doc[i]);
            // Leads 0x80 to 0xBF also get length 2 here; the check below rejects them. Example: E2
            // 82 AC has length 3 and starts as 0x2, then becomes 0x82, then 0x20AC.
            const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
            std::uint32_t c = lead < 0x80   ? lead
                              : length == 2 ? lead & 0x1FU
                              : length == 3 ? lead & 0x0FU
                                            : lead & 0x07U;
            // Leads 0xC0 and 0xC1 could only begin overlong two-byte forms, and those above 0xF4
            // lie past U+10FFFF. The length test must precede the loop, which reads the following
            // bytes unchecked.
            if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > m_doc.size()) {
                m_pos = i;
                fail("bytes that are not UTF-8");
            }
            for (std::size_t k = 1; k < length; ++k) {
                const auto next = static_cast<unsigned char>(m_doc[i + k]);
                if ((next & 0xC0) != 0x80) {
                    m_pos = i;
                    fail("bytes that are not UTF-8");
                }
                c = (c << 6) | (next & 0x3FU);
            }
            // Needs its own test, since the decoded value can look harmless: E0 80 AF gives 0x2F,
            // which allowed() accepts.
            const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
            if (overlong || (c >= 0xD800 && c <= 0xDFFF) || !allowed(c)) {
                m_pos = i;
                fail(fmt::format("character U+{:04X}, which a report must not hold", c));
            }
            i += length;
        }
    }

    void skip_space() {
        while (m_pos < m_doc.size() && (m_doc[m_pos] == ' ' || m_doc[m_pos] == '\t' ||
                                        m_doc[m_pos] == '\n' || m_doc[m_pos] == '\r')) {
            ++m_pos;
        }
    }

    /// Whitespace, comments and processing instructions (the XML declaration among them).
    void skip_misc() {
        for (;;) {
            skip_space();
            if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                processing_instruction();
            } else {
                return;
            }
        }
    }

    // On failure the cursor stays where the search began, so the reported offset is near the
    // opening, not at the document's end.
    void until(std::string_view end, std::string_view what) {
        const auto found = m_doc.find(end, m_pos);
        if (found == std::string_view::npos) {
            fail(fmt::format("{} that does not end", what));
        }
        m_pos = found + end.size();
    }

    void comment() {
        // Skipping the whole "<!--" first keeps its dashes from serving as the end too: "<!-->" is
        // an unfinished comment.
        m_pos += 4;
        const auto end = m_doc.find("-->", m_pos);
        if (end != std::string_view::npos &&
            m_doc.substr(m_pos, end - m_pos).find("--") != std::string_view::npos) {
            fail("\"--\" inside a comment");
        }
        until("-->", "a comment");
    }

    void processing_instruction() {
        m_pos += 2;
        name("a processing instruction");
        until("?>", "a processing instruction");
    }

    std::string_view name(std::string_view of) {
        const std::size_t start = m_pos;
        while (m_pos < m_doc.size() && name_char(m_doc[m_pos])) {
            ++m_pos;
        }
        // An empty match is tested first, which also keeps m_doc[start] from being read at the end
        // of the document.
        if (m_pos == start || (m_doc[start] >= '0' && m_doc[start] <= '9') || m_doc[start] == '-' ||
            m_doc[start] == '.') {
            fail(fmt::format("no name of {}", of));
        }
        return m_doc.substr(start, m_pos - start);
    }

    /// A reference after '&': a predefined entity or a character allowed in a report.
    void reference() {
        ++m_pos;
        const auto end = m_doc.find(';', m_pos);
        if (end == std::string_view::npos) {
            fail("'&' that starts no reference");
        }
        const std::string_view body = m_doc.substr(m_pos, end - m_pos);
        if (body == "lt" || body == "gt" || body == "amp" || body == "quot" || body == "apos") {
            m_pos = end + 1;
            return;
        }
        // The size test guards body[1] below: "&#;" has a body of one character.
        if (!body.starts_with('#') || body.size() < 2) {
            fail(fmt::format("reference to an unknown entity '{}'", body));
        }
        // Only a lower-case x means hexadecimal; in "&#X41;" the X is read as a decimal digit and
        // refused.
        const bool hex = body[1] == 'x';
        const std::string_view digits = body.substr(hex ? 2 : 1);
        std::uint64_t c = 0;
        for (const char d : digits) {
            const int value = d >= '0' && d <= '9'          ? d - '0'
                              : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                              : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                            : -1;
            // Testing c before each multiplication bounds it, so a long run of digits cannot
            // overflow.
            if (value < 0 || c > 0x10FFFF) {
                fail(fmt::format("character reference '&{};' that is not a number", body));
            }
            c = c * (hex ? 16 : 10) + static_cast<std::uint64_t>(value);
        }
        // The last digit can still push c past the limit after the loop's test, as in
        // "&#1114112;", which is 0x110000. "&#x;" arrives here with no digits.
        if (digits.empty() || c > 0x10FFFF || !allowed(static_cast<std::uint32_t>(c))) {
            fail(fmt::format("character reference '&{};' to a character a report must not hold",
                             body));
        }
        m_pos = end + 1;
    }

    void attribute_value() {
        if (m_pos >= m_doc.size() || (m_doc[m_pos] != '"' && m_doc[m_pos] != '\'')) {
            fail("an attribute value without quotes");
        }
        // Only the same quote ends the value, so the other kind may stand inside it.
        const char quote = m_doc[m_pos++];
        while (m_pos < m_doc.size() && m_doc[m_pos] != quote) {
            if (m_doc[m_pos] == '<') {
                fail("'<' in an attribute value");
            }
            if (m_doc[m_pos] == '&') {
                reference();
            } else {
                ++m_pos;
            }
        }
        if (m_pos >= m_doc.size()) {
            fail("an attribute value that does not end");
        }
        ++m_pos;
    }

    void element() {
        ++m_pos;  // '<'
        const std::string_view tag = name("an element");
        std::vector<std::string_view> attributes;
        for (;;) {
            // Shows whether any space was skipped. The tag's two endings are tested before this
            // matters, so "<a/>" needs none, while a="1"b="2" fails at b.
            const std::size_t before = m_pos;
            skip_space();
            if (at("/>")) {
                m_pos += 2;
                return;
            }
            if (at(">")) {
                ++m_pos;
                break;
            }
            if (m_pos == before) {
                fail("no space before an attribute");
            }
            const std::string_view attribute = name("an attribute");
            for (const std::string_view seen : attributes) {
                if (seen == attribute) {
                    fail(fmt::format("attribute '{}' twice", attribute));
                }
            }
            attributes.push_back(attribute);
            skip_space();
            if (!at("=")) {
                fail("an attribute without a value");
            }
            ++m_pos;
            skip_space();
            attribute_value();
        }
        content();
        // content() stops at "</".
        m_pos += 2;
        // The name must follow "</" directly, though space may come after it: "</a >" passes and
        // "</ a>" does not.
        if (name("an end tag") != tag) {
            fail(fmt::format("an end tag that does not match <{}>", tag));
        }
        skip_space();
        if (!at(">")) {
            fail("an end tag that does not end");
        }
        ++m_pos;
    }

    void content() {
        for (;;) {
            if (m_pos >= m_doc.size()) {
                fail("an element that does not end");
            }
            // The longer openings must be tested before the plain "<", or element() would take a
            // comment or an end tag for a start tag and find no name.
            if (at("</")) {
                return;
            }
            if (at("<![CDATA[")) {
                m_pos += 9;
                until("]]>", "a CDATA section");
            } else if (at("<!--")) {
                comment();
            } else if (at("<?")) {
                processing_instruction();
            } else if (at("<")) {
                element();
            } else if (at("&")) {
                // Reached only in plain text, because until() has already consumed the "]]>" that
                // closes a CDATA section.
                reference();
            } else if (at("]]>")) {
                fail("\"]]>\" in text");
            } else {
                ++m_pos;
            }
        }
    }

    std::string_view m_doc;
    std::size_t m_pos = 0;
};

}  // namespace

// The result owns its text, so the document need only outlive the call. An empty document gives
// "no root element at byte 0". Exceptions other than Problem pass through to the caller.
std::optional<std::string> first_problem(std::string_view document) {
    try {
        Checker(document).run();
    } catch (const Problem& problem) {
        return problem.text;
    }
    return std::nullopt;
}

}  // namespace xml_check
