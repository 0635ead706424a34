/*
 * Checks how a file drop is turned into one XML event element and how the text inside it is
 * escaped. The event tests build a drop with fixed facts, render it to a string and compare or
 * search that string. A table then runs the two escaping functions directly, one for element text
 * and one for attribute values, on the same inputs.
 */
#include "event_body.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "table_rows.hpp"
#include "test_constants.hpp"
#include "utf8.hpp"

namespace vesk {
namespace {

FileDropFacts facts(DropKind kind, std::string body) {
    // Nine different digits below the second, so a fraction that is cut or padded wrongly shows up
    // in the expected "37.123456789Z".
    const FileTime written = testing::k_drop_time + std::chrono::nanoseconds(123456789);
    return {kind, "A", "/w/.claude/A-commune.md", written, std::move(body)};
}

TEST(EventBody, CarriesTypeKindAgentPathAndTime) {
    EXPECT_EQ(file_drop_event_body(facts(DropKind::commune, "hello")),
              R"(<event type="file_drop" kind="commune" agent="A" path="/w/.claude/A-commune.md" )"
              R"(written="2026-12-20T04:37:37.123456789Z">hello</event>)");
    // A second kind, since a hard-coded "commune" would pass the comparison above.
    const std::string signoff = file_drop_event_body(facts(DropKind::signoff, "bye"));
    EXPECT_NE(signoff.find(R"(kind="signoff")"), std::string::npos) << signoff;
}

TEST(EventBody, BodyCannotForgeAttributesOrElements) {
    const std::string body = file_drop_event_body(
        facts(DropKind::commune, R"(x" kind="signoff" type="file_drop"></event><event a='b')"));
    // The element's own kind is commune, so an unescaped signoff attribute could only have come
    // from the body.
    EXPECT_EQ(body.find(R"(kind="signoff")"), std::string::npos) << body;
    EXPECT_NE(body.find("kind=&quot;signoff&quot;"), std::string::npos) << body;
    EXPECT_NE(body.find("&lt;/event&gt;&lt;event"), std::string::npos) << body;
    // Exactly one element closes, at the very end.
    EXPECT_EQ(body.find("</event>"), body.size() - 8) << body;
}

struct EscapeCase {
    std::string input;
    std::string text;
    std::string attribute;
};

// PrintToString quotes the input and escapes its control bytes, so a failing row with a NUL or a
// line break stays readable.
void PrintTo(const EscapeCase& row, std::ostream* os) {
    *os << ::testing::PrintToString(row.input);
}

class Escaping : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, TextAndAttributeForms) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(escape_xml_text(c.input), c.text);
    // Differs from the text form only for tab, newline and carriage return: an XML parser turns
    // these into spaces in an attribute value unless they are written as references.
    EXPECT_EQ(escape_xml_attribute(c.input), c.attribute);
}

// Existing entities get no exemption: "&amp;" becomes "&amp;amp;", so that it reads back as typed.
// The NUL row passes its length, 4, because a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(Table, Escaping,
                         ::testing::ValuesIn(std::vector<EscapeCase>{
                             {"plain", "plain", "plain"},
                             {"a&b", "a&amp;b", "a&amp;b"},
                             {"<x>", "&lt;x&gt;", "&lt;x&gt;"},
                             {R"(k="v")", "k=&quot;v&quot;", "k=&quot;v&quot;"},
                             {"it's", "it&apos;s", "it&apos;s"},
                             {"&amp;", "&amp;amp;", "&amp;amp;"},
                             {"l1\nl2\tt\r", "l1\nl2\tt\r", "l1&#xA;l2&#x9;t&#xD;"},
                             {std::string("n\0l\x1b", 4), "n&#x0;l&#x1B;", "n&#x0;l&#x1B;"},
                             {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
                             // The edges of the control characters: 1F and 7F are, 20, 7E and
                             // the bytes of U+0080 are not.
                             {"\x1F \x7E\x7F\xC2\x80", "&#x1F; ~&#x7F;\xC2\x80",
                              "&#x1F; ~&#x7F;\xC2\x80"},
                         }),
                         testing::row_position<EscapeCase>);

TEST(EventBody, InvalidUtf8InBodyAndPathBecomesReplacement) {
    if (std::filesystem::path::preferred_separator == '\\') {
        GTEST_SKIP() << "a Windows path is UTF-16: it holds no byte that is not UTF-8";
    }
    FileDropFacts f = facts(DropKind::commune, "bad \xFF byte");
    // FE and FF occur nowhere in valid UTF-8; each must come out as one U+FFFD, the bytes EF BF
    // BD.
    f.path = "/w/\xFE/A-commune.md";
    const std::string body = file_drop_event_body(f);
    EXPECT_TRUE(is_valid_utf8(body));
    EXPECT_NE(body.find("bad \xEF\xBF\xBD byte"), std::string::npos) << body;
    EXPECT_NE(body.find("/w/\xEF\xBF\xBD/A-commune.md"), std::string::npos) << body;
}

}  // namespace
}  // namespace vesk
