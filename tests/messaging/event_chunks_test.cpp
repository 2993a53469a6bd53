/*
 * Checks how an event line that is too long for one output line is cut into numbered parts, and
 * how event lines are built and written. Most tests pass a small limit of 400 bytes, unwrap the
 * parts with the two helpers and compare tags, sizes and joined text with the original. Parts of
 * one line share an id, which comes from the clock unless the caller passes one, so tests that
 * look at the id's value pass their own.
 */
#include "messaging/event_chunks.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "messaging/events.h"

namespace rook {
namespace {

// One part line taken apart; joining the chunks in seq order must give back the original body.
struct Part {
    std::string open;  // the open tag's text after "<EVENT-PART "
    std::string chunk;
};

// The first '>' ends the open tag, so a body may hold '>' itself. For <EVENT-PART seq="2/2"
// id="00000007">zz</EVENT-PART>, gt is 35, open is the 23 characters from offset 12, and chunk is
// the 51 - 36 - 13 = 2 characters "zz".
Part split_part(const std::string& line) {
    EXPECT_TRUE(line.starts_with("<EVENT-PART ")) << line;
    EXPECT_TRUE(line.ends_with("</EVENT-PART>")) << line;
    auto gt = line.find('>');
    return Part{line.substr(12, gt - 12),
                line.substr(gt + 1, line.size() - (gt + 1) - std::string("</EVENT-PART>").size())};
}

// The 8 is the length of "</EVENT>", so this suits whole lines only, not parts.
std::string body_of(const std::string& line) {
    auto gt = line.find('>');
    return line.substr(gt + 1, line.size() - gt - 1 - 8);
}

TEST(ChunkIfOversized, FitsOrIsSplitIntoJoinableParts) {
    std::string head = "<EVENT type=\"msg\" from=\"a\">";
    std::string tail = "</EVENT>";
    // The tags take 27 and 8 bytes, so 365 filler bytes reach exactly 400: the limit is inclusive.
    std::string exact = head + std::string(400 - head.size() - tail.size(), 'x') + tail;
    ASSERT_EQ(exact.size(), 400u);
    EXPECT_EQ(chunk_if_oversized(exact, 400), std::vector<std::string>{exact});

    std::string body;
    // Entities and tags in the body would show up in the joined text if a part were escaped again
    // or cut at a '>'.
    for (int i = 0; body.size() < 2000; ++i) {
        body += "word" + std::to_string(i) + " &amp; <br>";
    }
    std::string line = head + body + tail;
    auto parts = chunk_if_oversized_with_id(line, 400, 0x1234abcd);
    ASSERT_GE(parts.size(), 2u);
    std::string joined;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        EXPECT_LE(parts[k].size(), 400u);
        Part p = split_part(parts[k]);
        std::string seq =
            "seq=\"" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + "\"";
        EXPECT_TRUE(p.open.starts_with(seq + " id=\"1234abcd\"")) << p.open;
        // Only part 1 carries the attributes.
        EXPECT_EQ(p.open.find("from="), k == 0 ? p.open.find("from=") : std::string::npos);
        if (k == 0) {
            EXPECT_EQ(p.open, seq + " id=\"1234abcd\" type=\"msg\" from=\"a\"");
        }
        joined += p.chunk;
    }
    EXPECT_EQ(joined, body);
}

TEST(ChunkIfOversized, CutsOnlyBetweenCharacters) {
    std::string emoji = "\xF0\x9F\x98\x80";  // 4 bytes
    std::string body;
    for (int i = 0; i < 300; ++i) {
        body += emoji;
    }
    std::string line = "<EVENT type=\"msg\" from=\"a\">" + body + "</EVENT>";
    auto parts = chunk_if_oversized(line, 400);
    ASSERT_GE(parts.size(), 3u);
    // 55 bytes are set aside for a part's tags, more than the 49 that one-digit seq numbers need,
    // so longer numbers still fit. Later parts have 400 - 55 = 345 bytes, cut back to 344 to end
    // on a whole 4-byte character. Part 1 also carries 20 bytes of attributes, leaving 325, cut
    // back to 324.
    EXPECT_EQ(split_part(parts[0]).chunk.size(), 324u);
    EXPECT_EQ(split_part(parts[1]).chunk.size(), 344u);
    for (const auto& part : parts) {
        EXPECT_EQ(split_part(part).chunk.size() % 4, 0u);
    }
}

// In the last case the attributes alone take 348 bytes; with a space and the 55 set aside that
// passes 400, so part 1 has no room for body text.
TEST(ChunkIfOversized, LinesThatCannotBeSplitComeBackUnchanged) {
    std::string filler(600, 'y');
    const std::string lines[] = {
        "plain text " + filler,
        "<EVENT type=\"msg\" from=\"a\"" + filler,                              // no '>'
        "<MSG type=\"x\">" + filler + "</MSG>",                                 // other tag
        "<EVENT type=\"msg\">" + filler,                                        // no close tag
        "<EVENT-PART seq=\"1/1\" id=\"00000000\">" + filler + "</EVENT-PART>",  // a part
        "<EVENT type=\"msg\" note=\"" + std::string(330, 'n') + "\">" + filler + "</EVENT>",
    };
    for (const auto& line : lines) {
        EXPECT_EQ(chunk_if_oversized(line, 400), std::vector<std::string>{line})
            << line.substr(0, 40);
    }
    // With max below 87 no later part could hold 32 bytes.
    std::string line = "<EVENT>" + filler + "</EVENT>";
    EXPECT_EQ(chunk_if_oversized(line, 86), std::vector<std::string>{line});
    EXPECT_GT(chunk_if_oversized(line, 88).size(), 1u);
}

TEST(ChunkIfOversized, AttributeTextLosesSurroundingUnicodeWhiteSpace) {
    // A no-break space and a tab around the attributes are not copied into part 1.
    std::string line =
        "<EVENT \xC2\xA0type=\"msg\" from=\"a\"\t\xC2\xA0>" + std::string(500, 'z') + "</EVENT>";
    auto parts = chunk_if_oversized_with_id(line, 400, 1);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(
        parts[0].starts_with("<EVENT-PART seq=\"1/2\" id=\"00000001\" type=\"msg\" from=\"a\">z"))
        << parts[0];
}

// With no attributes to copy, '>' must follow the id directly, without a stray space.
TEST(ChunkIfOversized, EnvelopeWithoutAttributesUsesThePlainFirstPart) {
    std::string body(500, 'z');
    auto parts = chunk_if_oversized_with_id("<EVENT>" + body + "</EVENT>", 400, 7);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_TRUE(parts[0].starts_with("<EVENT-PART seq=\"1/2\" id=\"00000007\">"));
}

// The seconds factor is 1000000000 * 0x7F4A7C15 modulo 2^32, so the sum equals the whole
// nanosecond count times 0x7F4A7C15, cut to 32 bits. A negative time gives 0 instead of a wrapped
// product.
TEST(ChunkId, FollowsTheClockFormula) {
    EXPECT_EQ(chunk_id_from_nanos(-1), 0u);
    EXPECT_EQ(chunk_id_from_nanos(1), 0x7F4A7C15u);
    // seconds * 0x418A9200 + nanos * 0x7F4A7C15, modulo 2^32.
    int64_t secs = 1700000000;
    int64_t nanos = 123456789;
    uint32_t expected = static_cast<uint32_t>(static_cast<uint32_t>(secs) * 0x418A9200u +
                                              static_cast<uint32_t>(nanos) * 0x7F4A7C15u);
    EXPECT_EQ(chunk_id_from_nanos(secs * 1000000000 + nanos), expected);
}

// The last argument asks for the line whole, whatever its length. The notice body yields no lines
// in either mode.
TEST(EventLinesFor, PsycheGetsWholeLinesOthersGetParts) {
    std::string body(500, 'q');
    auto whole = event_lines_for("bob", "alice", body, true);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(body_of(whole[0]), body);
    EXPECT_GE(event_lines_for("bob", "alice", body, false).size(), 2u);
    EXPECT_TRUE(event_lines_for("bob", "alice", "[WORKING_PERCH_NOTICE]", false).empty());
    EXPECT_TRUE(event_lines_for("bob", "alice", "[WORKING_PERCH_NOTICE]", true).empty());
}

// With a given id, the lines are those of the line chunked under that id:
// the same on every call, whatever the clock.
TEST(EventLinesFor, AGivenIdMakesTheSameParts) {
    const std::string body(900, 'q');
    const auto line = assemble_event_line("bob", "alice", body);
    ASSERT_TRUE(line);
    const auto parts = event_lines_for_with_id("bob", "alice", body, false, 0xa1b2c3d4u);
    EXPECT_EQ(parts, chunk_if_oversized_with_id(*line, EVENT_LINE_THRESHOLD, 0xa1b2c3d4u));
    ASSERT_GE(parts.size(), 3u);
    for (const auto& part : parts) EXPECT_NE(part.find(" id=\"a1b2c3d4\""), std::string::npos);
    EXPECT_EQ(event_lines_for_with_id("bob", "alice", body, false, 0xa1b2c3d4u), parts);
    // A whole line carries no id, so the given 7 and the clock's id lead to the same result.
    EXPECT_EQ(event_lines_for_with_id("bob", "alice", body, true, 7),
              event_lines_for("bob", "alice", body, true));
    EXPECT_TRUE(event_lines_for_with_id("bob", "alice", "[WORKING_PERCH_NOTICE]", false, 7).empty());
}

TEST(EmitEventLine, WritesLinesAndReportsAFailedWrite) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(emit_event_line("bob", "alice", "hi", false, f));
    // A stream that was just written must be repositioned before it is read; this also flushes the
    // line.
    std::rewind(f);
    char buf[128] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    EXPECT_EQ(std::string(buf, n), "<EVENT type=\"msg\" from=\"alice\">hi</EVENT>\n");
    std::fclose(f);

    // Writing to a stream opened for reading fails, which gives a write error without needing a
    // full disk.
    std::FILE* ro = std::fopen("/dev/null", "r");
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(emit_event_line("bob", "alice", "hi", false, ro));
    std::fclose(ro);
}

}  // namespace
}  // namespace rook
