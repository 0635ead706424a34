// The checker of XML reports, on documents it must accept and on each kind of fault it must find.

#include <gtest/gtest.h>

#include <string>

#include "xml_check.hpp"

namespace {

using namespace std::string_literals;

// One row of the table: the document goes to the checker whole, and the expected problem decides
// which branch of the test body judges the answer.
struct XmlRow {
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique there and hold only letters, digits and underscores.
    const char* name;
    // A std::string rather than a C string, because the raw_nul row holds a NUL byte that would
    // otherwise cut its document short after "<a>".
    std::string document;
    /// The start of the problem found; empty when the document is well-formed.
    std::string problem;
};

class XmlCheck : public testing::TestWithParam<XmlRow> {};

TEST_P(XmlCheck, FindsTheFirstProblem) {
    const auto problem = xml_check::first_problem(GetParam().document);
    // An empty expectation needs its own branch: every string starts with the empty one, so the
    // prefix check below would accept whatever problem was reported.
    if (GetParam().problem.empty()) {
        EXPECT_EQ(problem, std::nullopt);
    } else {
        // ASSERT rather than EXPECT: it leaves the test here when nothing was found, since the
        // next line dereferences the optional.
        ASSERT_TRUE(problem.has_value());
        // Only the start is compared, so a row need not spell out the byte offset or other
        // trailing detail.
        EXPECT_TRUE(problem->starts_with(GetParam().problem)) << *problem;
    }
}

// What GoogleTest writes, in small.
const std::string k_report =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<testsuites tests=\"1\" name=\"AllTests\">\n"
    "  <testsuite name=\"s\">\n"
    "    <testcase name=\"c\" file=\"a&amp;b\">\n"
    "      <failure message=\"got: &quot;x&quot;&#x0A;caf\xC3\xA9\" type=\"\">"
    "<![CDATA[a <raw> & text]]]]><![CDATA[>]]></failure>\n"
    "    </testcase>\n"
    "  </testsuite>\n"
    "</testsuites>\n";

// The raw rows spell characters as UTF-8 bytes: C2 9B gives (0x02 << 6) | 0x1B = U+009B, and ED A0
// 80 gives 0xD000 + 0x800 = U+D800, a surrogate. In truncated_utf8, C3 needs a continuation byte
// but meets '<'.
INSTANTIATE_TEST_SUITE_P(
    Table, XmlCheck,
    testing::Values(
        XmlRow{"report", k_report, ""}, XmlRow{"empty_element", "<a/>", ""},
        XmlRow{"comment_and_references", "<!-- c --><a b='&#9;&#x10FFFF;'>&lt;&#65;</a>", ""},
        XmlRow{"no_root", "<?xml version=\"1.0\"?>\n", "no root element"},
        XmlRow{"two_roots", "<a/><b/>", "content after the root element"},
        XmlRow{"unclosed", "<a><b></b>", "an element that does not end"},
        XmlRow{"mismatched", "<a><b></a></b>", "an end tag that does not match <b>"},
        XmlRow{"unquoted_attribute", "<a b=c/>", "an attribute value without quotes"},
        XmlRow{"duplicate_attribute", "<a b='1' b='2'/>", "attribute 'b' twice"},
        XmlRow{"less_than_in_attribute", "<a b='<'/>", "'<' in an attribute value"},
        XmlRow{"bare_ampersand", "<a>x & y</a>", "'&' that starts no reference"},
        XmlRow{"unknown_entity", "<a>&nbsp;</a>", "reference to an unknown entity 'nbsp'"},
        XmlRow{"unterminated_cdata", "<a><![CDATA[x</a>", "a CDATA section that does not end"},
        XmlRow{"cdata_end_in_text", "<a>]]></a>", "\"]]>\" in text"},
        XmlRow{"double_dash_in_comment", "<a><!-- a -- b --></a>", "\"--\" inside a comment"},
        XmlRow{"raw_escape", "<a>\x1b[31m</a>", "character U+001B"},
        XmlRow{"raw_nul", "<a>\0</a>"s, "character U+0000"},
        XmlRow{"raw_delete", "<a>\x7f</a>", "character U+007F"},
        XmlRow{"raw_c1", "<a>\xC2\x9B</a>", "character U+009B"},
        XmlRow{"raw_fffe", "<a>\xEF\xBF\xBE</a>", "character U+FFFE"},
        XmlRow{"raw_ffff_in_attribute", "<a b='\xEF\xBF\xBF'/>", "character U+FFFF"},
        XmlRow{"surrogate", "<a>\xED\xA0\x80</a>", "character U+D800"},
        XmlRow{"not_utf8", "<a>\xFF</a>", "bytes that are not UTF-8"},
        XmlRow{"truncated_utf8", "<a>\xC3</a>", "bytes that are not UTF-8"},
        XmlRow{"reference_to_escape", "<a>&#x1B;</a>", "character reference '&#x1B;'"},
        XmlRow{"decimal_reference_to_escape", "<a b='&#27;'/>", "character reference '&#27;'"},
        XmlRow{"reference_to_c1", "<a>&#x85;</a>", "character reference '&#x85;'"},
        XmlRow{"reference_to_fffe", "<a>&#xFFFE;</a>", "character reference '&#xFFFE;'"},
        XmlRow{"reference_past_unicode", "<a>&#x110000;</a>", "character reference"}),
    [](const testing::TestParamInfo<XmlRow>& row) { return std::string(row.param.name); });

}  // namespace
