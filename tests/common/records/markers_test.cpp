// Reading an assistant run's answer: the answer text out of plain, JSON and
// JSON-lines output, and the [[TYPE]]content[[/TYPE]] markers in it.
#include "common/records/markers.h"

#include <gtest/gtest.h>

namespace rook {
namespace {

// The name is printed when a row fails, so it states the rule that the row checks.
struct ExtractCase {
    const char* name;
    std::string output;
    std::string expected;
};

TEST(ExtractResultText, ReadsEveryOutputForm) {
    // In JSON lines, assistant text wins: blocks "a" and "b" give "a\nb" and the result "r" is
    // passed over. Without such text the last string result counts, and with neither the whole
    // output comes back trimmed. A result that is not a string, such as 42, counts as none.
    const std::vector<ExtractCase> cases = {
        {"blank output is the empty answer", " \n\t\n", ""},
        {"plain text is trimmed", "  hello there \n", "hello there"},
        {"one JSON object with a string result", R"({"type":"result","result":"the answer"})" "\n",
         "the answer"},
        {"a non-string result is no answer", R"({"result":42})", R"({"result":42})"},
        {"JSON that is not an object stays as text", "[1,2]\n", "[1,2]"},
        {"last of several JSON lines carries the result",
         "{\"type\":\"system\"}\n{\"type\":\"result\",\"result\":\"r\"}\n", "r"},
        {"later result replaces an earlier one",
         "{\"result\":\"first\"}\n{\"x\":1}\n{\"result\":\"second\"}", "second"},
        {"assistant text blocks joined, result ignored",
         "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"a\"}]}}\n"
         "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\",\"name\":\"Read\"},"
         "{\"type\":\"text\",\"text\":\"b\"}]}}\n"
         "{\"type\":\"result\",\"result\":\"r\"}\n",
         "a\nb"},
        {"assistant lines without text fall back to the result",
         "{\"type\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\"}]}}\r\n"
         "{\"type\":\"result\",\"result\":\"r\"}\r\n",
         "r"},
        {"JSON lines with neither give the trimmed text", "{\"a\":1}\n{\"b\":2}\n",
         "{\"a\":1}\n{\"b\":2}"},
        {"text around one JSON line gives the trimmed text when nothing is taken",
         "note\n{\"a\":1}\n", "note\n{\"a\":1}"},
        {"no line parses", "first line\nsecond {line\n", "first line\nsecond {line"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extract_result_text(c.output), c.expected) << c.name;
    }
}

// The expected markers stand in the order in which they open in the reply, without their tags.
struct MarkerCase {
    const char* name;
    std::string reply;
    std::vector<Marker> expected;
};

TEST(ParseMarkers, FindsClosedMarkersInOrder) {
    // A marker runs to a closing tag of its own type and the search resumes behind it, so a NOTIFY
    // inside a REPLY is content and not a second marker. An opener that never closes is passed
    // over by itself, which is why the NOTIFY after an unclosed REPLY is still found. In
    // "[[[REPLY]]" the tag starts at the second bracket.
    const std::vector<MarkerCase> cases = {
        {"none", "just thinking aloud", {}},
        {"one reply", "ok [[REPLY]]hi[[/REPLY]] done", {{"REPLY", "hi"}}},
        {"reply then notify", "[[REPLY]]hi[[/REPLY]]\n[[NOTIFY]]n[[/NOTIFY]]",
         {{"REPLY", "hi"}, {"NOTIFY", "n"}}},
        {"order of appearance kept", "[[NOTIFY]]1[[/NOTIFY]][[REPLY]]2[[/REPLY]][[NOTIFY]]3[[/NOTIFY]]",
         {{"NOTIFY", "1"}, {"REPLY", "2"}, {"NOTIFY", "3"}}},
        {"line breaks just inside the tags are not content",
         "[[REPLY]]\nline one\nline two\n[[/REPLY]]", {{"REPLY", "line one\nline two"}}},
        {"only one line break is dropped at each side", "[[REPLY]]\n\nx\n\n[[/REPLY]]",
         {{"REPLY", "\nx\n"}}},
        {"CR LF inside the tags", "[[REPLY]]\r\nx\r\n[[/REPLY]]", {{"REPLY", "x"}}},
        {"unclosed marker ignored, later one kept", "[[REPLY]]never closed [[NOTIFY]]n[[/NOTIFY]]",
         {{"NOTIFY", "n"}}},
        {"no nesting: inner tags are content",
         "[[REPLY]]a [[NOTIFY]]b[[/NOTIFY]] c[[/REPLY]]", {{"REPLY", "a [[NOTIFY]]b[[/NOTIFY]] c"}}},
        {"closing tag of another type is content", "[[REPLY]]a[[/NOTIFY]]b[[/REPLY]]",
         {{"REPLY", "a[[/NOTIFY]]b"}}},
        {"unknown types are still markers", "[[SAVE_NOTE]]x[[/SAVE_NOTE]]", {{"SAVE_NOTE", "x"}}},
        {"lower case is no marker", "[[reply]]x[[/reply]]", {}},
        {"empty type is no marker", "[[]]x[[/]]", {}},
        {"extra bracket before the tag", "[[[REPLY]]x[[/REPLY]]", {{"REPLY", "x"}}},
        {"empty content", "[[REPLY]][[/REPLY]]", {{"REPLY", ""}}},
        {"non-ASCII content kept whole", "[[NOTIFY]]caf\xC3\xA9 \xE2\x9C\x93[[/NOTIFY]]",
         {{"NOTIFY", "caf\xC3\xA9 \xE2\x9C\x93"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_markers(c.reply), c.expected) << c.name;
    }
}

// A long answer full of openers that never close (or close only at the very
// end) is read in one pass: a search from every opener to the end of the
// text would hold the wrapper for hours on these.
TEST(ParseMarkers, LongRunsOfUnclosedOpenersStayCheap) {
    std::string unclosed;
    for (int i = 0; i < 300000; ++i) unclosed += "[[A]]";  // 1.5 MB
    // The one closed marker comes last, so all 300000 openers must be passed to reach it.
    // Searching from each of them to the end would touch about 300000 * 1.5 MB / 2, or 225 billion
    // bytes.
    EXPECT_EQ(parse_markers(unclosed + "[[REPLY]]x[[/REPLY]]"), (std::vector<Marker>{{"REPLY", "x"}}));

    std::string mixed;
    // Each round adds 15 bytes: two openers and a closing tag for B that is spoiled by a blank
    // where "]]" belongs, so no B ever closes.
    for (int i = 0; i < 100000; ++i) mixed += "[[A]][[B]][[/B ";
    mixed += "[[/A]]";
    const auto markers = parse_markers(mixed);
    // The first A pairs with the only [[/A]] at the very end, which makes everything between them
    // content, the later openers included.
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_EQ(markers[0].type, "A");
    // The opener takes 5 bytes and the closing tag 6, so 1500006 bytes of text leave 1499995 of
    // content.
    EXPECT_EQ(markers[0].content.size(), mixed.size() - 5 - 6);
}

}  // namespace
}  // namespace rook
