#include "common/transport/hook_output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_text.h"

namespace rook {
namespace {

const std::string kOpen = "<rook_messages>\n";
const std::string kClose = "</rook_messages>\n\n";

std::string line(const std::string& from, const std::string& priority, const std::string& body) {
    return "<rook_message from=\"" + from + "\" priority=\"" + priority + "\">" + body +
           "</rook_message>\n";
}

TEST(XmlEscape, ReplacesAmpersandFirstThenAngleBrackets) {
    EXPECT_EQ(xml_escape("a & b < c > d"), "a &amp; b &lt; c &gt; d");
    EXPECT_EQ(xml_escape("&lt;"), "&amp;lt;");
    EXPECT_EQ(xml_escape("say \"hi\" 'there'"), "say \"hi\" 'there'");
}

TEST(ClassifyPriority, FirstMatchingRuleWins) {
    struct Case {
        std::string from, body, expected;
    };
    const std::vector<Case> cases = {
        {"bob", "hello world", "high"},
        {"", "", "high"},
        {"alpha-psyche", "status", "normal"},
        {"alpha-Psyche", "status", "high"},  // the suffix is case-sensitive
        {"alpha-psyche", "[WORKING_PERCH_NOTICE] done", "info"},
        {"bob", "x [WORKING_PERCH_NOTICE]", "info"},
        {"bob", "[working_perch_notice]", "high"},
        {"bob", "<tyx-version-changelog>v2</tyx-version-changelog>", "high"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_priority(c.from, c.body), c.expected) << c.from << " / " << c.body;
    }
    EXPECT_TRUE(is_informational("a [WORKING_PERCH_NOTICE] b"));
    EXPECT_FALSE(is_informational("hello world"));
    EXPECT_FALSE(is_informational(""));
}

TEST(FormatRookMessages, PrioritiesAndBanners) {
    const std::string high(HIGH_PRIORITY_BANNER);
    const std::string info(INFORMATIONAL_BANNER);
    struct Case {
        std::vector<RookMessage> messages;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {{}, kOpen + kClose},
        {{{"bob", "hi"}}, kOpen + line("bob", "high", "hi") + kClose + high},
        {{{"a-psyche", "one"}, {"b-psyche", "two"}},
         kOpen + line("a-psyche", "normal", "one") + line("b-psyche", "normal", "two") + kClose},
        {{{"a-psyche", "one"}, {"bob", "two"}},
         kOpen + line("a-psyche", "normal", "one") + line("bob", "high", "two") + kClose + high},
        {{{"a-psyche", "[WORKING_PERCH_NOTICE] x"}},
         kOpen + line("a-psyche", "info", "[WORKING_PERCH_NOTICE] x") + kClose + info},
        {{{"w1", "[WORKING_PERCH_NOTICE] x"}, {"bob", "y"}},
         kOpen + line("w1", "info", "[WORKING_PERCH_NOTICE] x") + line("bob", "high", "y") +
             kClose + high},
        // Anonymous sender, escaping, a quote left alone, newlines kept.
        {{{"", "a<b>&c\nsecond line"}, {"we\"ird&", "ok"}},
         kOpen + line("", "high", "a&lt;b&gt;&amp;c\nsecond line") +
             line("we\"ird&amp;", "high", "ok") + kClose + high},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_rook_messages(c.messages), c.expected);
    }
}

// One "-psyche" message (no banner) whose block is exactly `total` bytes.
std::vector<RookMessage> normal_block_of(std::size_t total) {
    const std::size_t fixed = kOpen.size() + line("p-psyche", "normal", "").size() + kClose.size();
    return {{"p-psyche", std::string(total - fixed, 'x')}};
}

TEST(FormatRookMessages, CapCutsAtByteCountAndAddsNote) {
    const auto exact = format_rook_messages(normal_block_of(ROOK_MESSAGES_CAP));
    EXPECT_EQ(exact.size(), ROOK_MESSAGES_CAP);
    EXPECT_TRUE(exact.ends_with(kClose));

    const auto whole =
        kOpen + line("p-psyche", "normal", normal_block_of(ROOK_MESSAGES_CAP + 1)[0].body) + kClose;
    const auto over = format_rook_messages(normal_block_of(ROOK_MESSAGES_CAP + 1));
    EXPECT_EQ(over, whole.substr(0, ROOK_MESSAGES_CAP) + std::string(TRUNCATION_NOTE));
}

TEST(FormatRookMessages, CapNeverSplitsAUtf8Character) {
    // Only informational messages: the block ends with the banner holding an
    // em dash (3 bytes). Size the body so that byte 9500 is the dash's
    // second byte.
    const std::string banner(INFORMATIONAL_BANNER);
    const std::size_t dash = banner.find("\u2014");
    ASSERT_NE(dash, std::string::npos);
    const std::string notice = "[WORKING_PERCH_NOTICE]";
    const std::size_t before_banner = ROOK_MESSAGES_CAP - 1 - dash;
    const std::size_t fixed = kOpen.size() + line("w", "info", notice).size() + kClose.size();
    const std::vector<RookMessage> messages = {
        {"w", notice + std::string(before_banner - fixed, 'y')}};

    const auto text = format_rook_messages(messages);
    const auto full = kOpen + line("w", "info", messages[0].body) + kClose + banner;
    ASSERT_EQ(static_cast<unsigned char>(full[ROOK_MESSAGES_CAP]) & 0xC0, 0x80);
    EXPECT_EQ(text, full.substr(0, ROOK_MESSAGES_CAP - 1) + std::string(TRUNCATION_NOTE));
    EXPECT_TRUE(is_valid_utf8(text));
}

TEST(ComposePendingBlock, KeepsWholeMessagesOnly) {
    // Three 4,000-byte messages with two-byte characters: two fit whole.
    const std::string body(2000 * 2, 'a');
    std::string wide;
    for (int i = 0; i < 2000; ++i) wide += "\u00e9";
    const std::vector<RookMessage> messages = {{"bob", wide}, {"bob", body}, {"carol", wide}};
    EXPECT_EQ(whole_messages_within_cap(messages), 2u);

    // The third waits for the next hook whole; nothing was cut, so no
    // note sends the session after it.
    const auto block = compose_pending_block(messages, "alpha");
    EXPECT_EQ(block.delivered, 2u);
    const std::vector<RookMessage> shown(messages.begin(), messages.begin() + 2);
    EXPECT_EQ(block.text, format_rook_messages(shown));
    EXPECT_LE(block.text.size(), ROOK_MESSAGES_CAP);
    EXPECT_EQ(block.text.find("carol"), std::string::npos);
}

TEST(ComposePendingBlock, BoundaryAndOversizedHead) {
    // Exactly at the cap: everything is delivered, no note.
    auto fits = compose_pending_block(normal_block_of(ROOK_MESSAGES_CAP), "alpha");
    EXPECT_EQ(fits.delivered, 1u);
    EXPECT_EQ(fits.text.size(), ROOK_MESSAGES_CAP);

    // Any byte over, the closing tags alone included: the head is shown
    // cut, its body shortened so that the block keeps its closing tags
    // within the cap, and nothing counts as delivered. The note names the
    // command that writes it whole into a file from the Bash tool, with the
    // perch's id, for the Read tool, and lets the file be deleted.
    const std::string note =
        "\n[Message truncated. To see it whole, run with the Bash tool: f=$(mktemp) && $ROOK "
        "poll alpha --once > \"$f\" && echo \"$f\" (one message per run); then read the file it "
        "names with the Read tool, in parts (offset and limit) when it is long, and delete it "
        "once you have read it.]";
    EXPECT_EQ(cut_message_note("alpha"), note);
    for (std::size_t over_by : {std::size_t{1}, kClose.size() + 2, std::size_t{5000}}) {
        SCOPED_TRACE(over_by);
        auto over = normal_block_of(ROOK_MESSAGES_CAP + over_by);
        over.push_back({"bob", "small"});
        const auto block = compose_pending_block(over, "alpha");
        EXPECT_EQ(block.delivered, 0u);
        const std::string& body = over[0].body;
        EXPECT_EQ(block.text,
                  kOpen + line("p-psyche", "normal", body.substr(0, body.size() - over_by)) +
                      kClose + note);
        EXPECT_EQ(block.text.size(), ROOK_MESSAGES_CAP + note.size());
    }

    // The cut never splits an entity: a body of ampersands shows whole
    // "&amp;" entities only, and the banner of a high message stays whole.
    const std::string fixed = kOpen + line("bob", "high", "") + kClose;
    const std::size_t room = ROOK_MESSAGES_CAP - fixed.size() - HIGH_PRIORITY_BANNER.size();
    ASSERT_NE(room % 5, 0u);
    std::string entities;
    for (std::size_t i = 0; i < room / 5; ++i) entities += "&amp;";
    const auto amps = compose_pending_block({{"bob", std::string(3000, '&')}}, "alpha");
    EXPECT_EQ(amps.delivered, 0u);
    EXPECT_EQ(amps.text, kOpen + line("bob", "high", entities) + kClose +
                             std::string(HIGH_PRIORITY_BANNER) + note);

    // A sender too long for the closing tags and banner: the plain cut.
    // When the cut falls after the element, it is shown whole and counts as
    // delivered; when it falls inside, the message is shown cut, not
    // delivered.
    const std::string long_sender(9400, 'x');
    const RookMessage tiny{long_sender, "hi"};
    const auto after = compose_pending_block({tiny, {"bob", "small"}}, "alpha");
    EXPECT_EQ(after.delivered, 1u);
    EXPECT_TRUE(after.text.starts_with(kOpen + line(long_sender, "high", "hi").substr(0, 9400)));
    EXPECT_NE(after.text.find("\">hi</rook_message>"), std::string::npos);
    EXPECT_LE(after.text.size(), ROOK_MESSAGES_CAP);
    const auto inside = compose_pending_block({{long_sender, std::string(100, 'b')}}, "alpha");
    EXPECT_EQ(inside.delivered, 0u);
    EXPECT_TRUE(inside.text.ends_with(note));
    EXPECT_EQ(inside.text.find("</rook_message>"), std::string::npos);

    // Nothing waiting: the empty block.
    const auto empty = compose_pending_block({}, "alpha");
    EXPECT_EQ(empty.delivered, 0u);
    EXPECT_EQ(empty.text, kOpen + kClose);
}

TEST(ComposePendingBlock, NeverMoreThanTheBoundOfWholeMessages) {
    const std::vector<RookMessage> empty_lines(MAX_WHOLE_MESSAGES + 1, RookMessage{"", ""});
    EXPECT_LT(whole_messages_within_cap(empty_lines), MAX_WHOLE_MESSAGES + 1);
}

TEST(ComposePendingBlock, BannerSwitchCountsTowardTheCap) {
    // A normal message that fits exactly, then a tiny high one: the high
    // line and its banner would overflow, so only the first is delivered.
    auto messages = normal_block_of(ROOK_MESSAGES_CAP - 10);
    messages.push_back({"b", "x"});
    EXPECT_EQ(whole_messages_within_cap(messages), 1u);
}

TEST(SplitRenderedMessage, SenderPrefixAndBareBody) {
    struct Case {
        std::string text, from, body;
    };
    const std::vector<Case> cases = {
        {"__REPLY_TO__:bob\nhello\nworld", "bob", "hello\nworld"},
        {"__REPLY_TO__:bob\n", "bob", ""},
        {"plain body", "", "plain body"},
        {"", "", ""},
        {"__REPLY_TO__:only-sender", "only-sender", ""},
    };
    for (const auto& c : cases) {
        const auto m = split_rendered_message(c.text);
        EXPECT_EQ(m.from, c.from) << c.text;
        EXPECT_EQ(m.body, c.body) << c.text;
    }
}

}  // namespace
}  // namespace rook
