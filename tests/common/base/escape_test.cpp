// The shared text escapes: the three entity escapes, the unescape of an
// attribute value, and the quoted form of diagnostic values.

#include "common/base/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace rook {
namespace {

// Pins the escapes by exact text. One sample goes through all three entity escapes so that their
// differences stand side by side, then the attribute form is undone again, and last comes the
// quoted diagnostic form.
TEST(Escape, EntityEscapesDifferOnlyInQuotesAndLineFeeds) {
    const std::string text = "a<b>&\"c\"\nd&amp;'";
    EXPECT_EQ(xml_escape(text), "a&lt;b&gt;&amp;\"c\"\nd&amp;amp;'");
    EXPECT_EQ(event_attr_escape(text), "a&lt;b&gt;&amp;&quot;c&quot;\nd&amp;amp;'");
    EXPECT_EQ(event_body_escape(text), "a&lt;b&gt;&amp;&quot;c&quot;<br>d&amp;amp;'");
    // A literal <br> in the text becomes entities while a line feed becomes a real <br>, so the
    // two stay distinguishable. The carriage return passes through.
    EXPECT_EQ(event_body_escape("<br>\r\n"), "&lt;br&gt;\r<br>");
    EXPECT_EQ(event_attr_escape(""), "");
}

TEST(Escape, UnescapeUndoesTheAttributeEscape) {
    for (const std::string text : {"", "plain", "&lt;", "&amp;lt;", "a<b>&\"c\"", "&&;&quot"}) {
        EXPECT_EQ(event_attr_unescape(event_attr_escape(text)), text) << text;
    }
    // What an entity turns into is not read again: "&amp;quot;" gives "&quot;", not a quotation
    // mark.
    EXPECT_EQ(event_attr_unescape("&amp;quot;&lt;&gt;&quot;&amp;"), "&quot;<>\"&");
    EXPECT_EQ(event_attr_unescape("&apos;&lt"), "&apos;&lt");
}

TEST(Escape, DebugQuoteEscapesQuotesBackslashesAndControlBytes) {
    EXPECT_EQ(debug_quote(""), "\"\"");
    EXPECT_EQ(debug_quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    EXPECT_EQ(debug_quote("\n\r\t"), "\"\\n\\r\\t\"");
    // Control bytes without a short form are written in hexadecimal without leading zeros.
    EXPECT_EQ(debug_quote(std::string("\x01\x1f", 2)), "\"\\u{1}\\u{1f}\"");
    EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
}

}  // namespace
}  // namespace rook
