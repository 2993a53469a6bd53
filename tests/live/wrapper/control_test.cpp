/*
 * Tests how the wrapper recognises and handles control messages found among ordinary ones. A
 * message that asks for an echo commune passes a strict classifier, then a more tolerant parser,
 * and its fields go to a dispatcher, which here only records the calls. The return value tells the
 * caller whether the message was used up or should go on as ordinary text. The signoff tests cover
 * both the recognition of a single envelope and the start-up drain, which takes such rows out of a
 * real spool in a temporary home and leaves the others in order.
 */
#include "live/wrapper/control.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/records/control_message.h"
#include "common/spool/spool.h"
#include "support/test_env.h"

namespace rook::wrapper {
namespace {

const std::string kControlUuid = "12345678-1234-1234-1234-123456789012";

// The prefix already ends with the prior_session key, so the uuid follows it directly. `rest` has
// to bring its own leading separator.
std::string fire(const std::string& uuid, const std::string& rest) {
    return std::string(FIRE_ECHO_COMMUNE_NOW_PREFIX) + uuid + rest;
}

TEST(InitSignoffEnvelope, RecognisedOnlyAsTheRawTypedTag) {
    struct Case {
        std::string msg;
        bool expected;
    };
    // The tag may stand anywhere in the message, even inside another event, and in any case. Its
    // form is strict, though: one blank after EVENT, then type with double quotes. Escaped markup
    // only quotes the tag and does not count, and neither does the bare word in running text,
    // since a false match would be taken for a signoff.
    const Case cases[] = {
        {"<EVENT type=\"init_signoff\" timestamp=\"2026-05-16T00:52:00-07:00\">Signoff initiated by "
         "Self</EVENT>",
         true},
        {"<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
         "COMMUNE:<br>bye</EVENT>",
         true},
        {"<EVENT type=\"INIT_SIGNOFF\" timestamp=\"...\">body</EVENT>", true},
        {"<event TYPE=\"Init_Signoff\">x</event>", true},
        {"<EVENT type=\"msg\" from=\"a\"><EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT></EVENT>",
         true},
        {"", false},
        {"init_signoff is the message that tears down the wrapper", false},
        {"drain_stale_init_signoffs", false},
        {"INIT_SIGNOFF (ts): body", false},
        {"<EVENT type=\"msg\" from=\"someone\">hello world</EVENT>", false},
        {"<EVENT type=\"echo_commune\">the init_signoff came</EVENT>", false},
        {"<EVENT type=\"msg\" from=\"a\">&lt;EVENT type=&quot;init_signoff&quot;&gt;</EVENT>", false},
        {"<EVENT  type=\"init_signoff\">", false},
        {"<EVENT type='init_signoff'>", false},
        // A signoff drop event, even from a Self whose id holds the word.
        {"<EVENT type=\"file_drop\" kind=\"signoff\" path=\"/p/.claude/init_signoff-signoff.md\" "
         "from=\"init_signoff\"></EVENT>",
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_init_signoff_envelope(c.msg), c.expected) << c.msg;
}

TEST(FireEchoCommuneNow, ParsesWellFormedMessages) {
    struct Case {
        std::string msg;
        FireEchoCommuneNow expected;
    };
    // The keyword is accepted in any case, while the uuid is returned just as it was written. In a
    // wrapped message the closing tag follows the last value without a blank, and source still
    // comes out as "clear".
    const Case cases[] = {
        {fire(kControlUuid, " forward_to_self=true source=clear"), {kControlUuid, true, "clear"}},
        {fire(kControlUuid, " forward_to_self=true source=compact"),
         {kControlUuid, true, "compact"}},
        {fire(kControlUuid, " forward_to_self=false source=clear"), {kControlUuid, false, "clear"}},
        {"<EVENT type=\"msg\" from=\"alice\">" +
             fire(kControlUuid, " forward_to_self=true source=clear") + "</EVENT>",
         {kControlUuid, true, "clear"}},
        {"fire_echo_commune_now prior_session=" + kControlUuid +
             " forward_to_self=true source=clear",
         {kControlUuid, true, "clear"}},
        {fire("ABCDEF12-3456-789A-BCDE-F12345678901", " forward_to_self=true source=clear"),
         {"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
        // Tolerant spacing, any order, unknown keys and stray words ignored.
        {"FIRE_ECHO_COMMUNE_NOW  source=compact\tjunk extra=1 forward_to_self=false "
         "prior_session=" +
             kControlUuid,
         {kControlUuid, false, "compact"}},
        // Unicode white space (U+00A0, U+3000) separates fields.
        {fire(kControlUuid,
              "\xC2\xA0"
              "forward_to_self=true\xE3\x80\x80source=clear"),
         {kControlUuid, true, "clear"}},
        // A repeated key takes the later valid value.
        {fire(kControlUuid, " source=clear forward_to_self=true source=compact"),
         {kControlUuid, true, "compact"}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_fire_echo_commune_now(c.msg);
        // ASSERT, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.msg;
        EXPECT_EQ(*parsed, c.expected) << c.msg;
    }
}

TEST(FireEchoCommuneNow, RefusesMalformedMessages) {
    const std::string rest = " forward_to_self=true source=clear";
    // All three fields are required and each value is checked. A uuid needs 36 characters, hex
    // digits and hyphens in the right places: "123456789-234-..." has the right length but its
    // first hyphen comes one place late. Keys are case-sensitive, unlike the keyword. A repeated
    // key with a bad later value spoils the message, so "source=clear source=bogus" does not fall
    // back to "clear". A line break tag does not separate fields as white space does.
    const std::string cases[] = {
        fire("12345678-1234-1234-1234-12345678901", rest),    // 35
        fire("12345678-1234-1234-1234-1234567890123", rest),  // 37
        fire("123456789-234-1234-1234-123456789012", rest),   // hyphen at 9
        fire("not-a-uuid", rest),
        fire("1234567g-1234-1234-1234-123456789012", rest),
        "FIRE_ECHO_COMMUNE_NOW forward_to_self=true source=clear",
        fire(kControlUuid, " source=clear"),
        fire(kControlUuid, " forward_to_self=true"),
        fire(kControlUuid, " forward_to_self=yes source=clear"),
        fire(kControlUuid, " forward_to_self=true source=neither_clear_nor_compact"),
        fire(kControlUuid, " forward_to_self=true source=clear source=bogus"),
        "FIRE_ECHO_COMMUNE_NOW PRIOR_SESSION=" + kControlUuid + rest,
        fire(kControlUuid, "<br>forward_to_self=true source=clear"),
        "no token here",
    };
    for (const std::string& msg : cases) EXPECT_FALSE(parse_fire_echo_commune_now(msg)) << msg;
}

// Takes the place of a dispatcher that starts processes. Calls and log lines are kept in order, so
// a test can compare both in full.
struct RecordingDispatcher : FireDispatcher {
    std::vector<FireEchoCommuneNow> dispatched;
    std::vector<std::string> lines;
    void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                        const std::string& source) override {
        // Stored in the type that the parser returns, so a dispatched call can be compared with a
        // parsed message as one value.
        dispatched.push_back({prior_uuid, forward_to_self, source});
    }
    void log_line(const std::string& msg) override { lines.push_back(msg); }
};

TEST(FireEchoCommuneArm, DispatchesOnceAndLogs) {
    RecordingDispatcher d;
    // True tells the caller that the message has been used up and needs no further dispatch.
    EXPECT_TRUE(
        handle_fire_echo_commune_arm(d, fire(kControlUuid, " forward_to_self=true source=clear")));
    ASSERT_EQ(d.dispatched.size(), 1u);
    EXPECT_EQ(d.dispatched[0], (FireEchoCommuneNow{kControlUuid, true, "clear"}));
    // The first line is written on recognition and the second only after parsing, so a log that
    // holds just the first points to the payload.
    EXPECT_EQ(d.lines,
              (std::vector<std::string>{"[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                                        "[FIRE-EC] dispatching: prior_session=" + kControlUuid +
                                            " forward_to_self=true source=clear"}));
}

TEST(FireEchoCommuneArm, MalformedFallsThroughWithLengthOnly) {
    RecordingDispatcher d;
    // The classifier looks only at the start of the message, so a bad uuid gets past it and fails
    // in the parser. That is why the "received" line is logged even though nothing is dispatched.
    const std::string msg = fire("not-a-uuid", " forward_to_self=true source=clear");
    EXPECT_FALSE(handle_fire_echo_commune_arm(d, msg));
    EXPECT_TRUE(d.dispatched.empty());
    // Only the length of the message goes into the log, not its text, so a malformed body cannot
    // fill the log or put its content there.
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                           "[FIRE-EC] payload parse failed (body_len=" + std::to_string(msg.size()) +
                               "); falling through to MSG dispatch"}));
}

TEST(FireEchoCommuneArm, UnrecognisedIsSilent) {
    const std::string cases[] = {
        // Two blanks: the parser would take it, the classifier does not.
        "FIRE_ECHO_COMMUNE_NOW  prior_session=" + kControlUuid +
            " forward_to_self=true source=clear",
        "please explain what FIRE_ECHO_COMMUNE_NOW does",
        "",
    };
    for (const std::string& msg : cases) {
        // A new recorder for each message, so that one case cannot hide or cause a failure in the
        // next.
        RecordingDispatcher d;
        EXPECT_FALSE(handle_fire_echo_commune_arm(d, msg)) << msg;
        EXPECT_TRUE(d.lines.empty()) << msg;
        EXPECT_TRUE(d.dispatched.empty()) << msg;
    }
    // Shows that the first message was turned away by the classifier alone and not for a bad
    // payload.
    EXPECT_TRUE(parse_fire_echo_commune_now(cases[0]));
}

// The drain works on a spool below rookery_dir(), so each test needs a home of its own.
class StaleSignoffs : public test::TempHomeTest {};

TEST_F(StaleSignoffs, OnlyInitSignoffRowsAreDiscarded) {
    const std::string psyche = "alice-psyche";
    // Signoffs sit at the odd places and other rows at the even ones, so the test sees gaps close
    // without a change of order. Row 4 only quotes the tag in escaped form and must stay; row 5
    // has it in capitals and must go.
    const std::vector<std::string> bodies = {
        "<EVENT type=\"echo_commune\">brief one</EVENT>",
        "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>",
        "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>",
        "<EVENT type=\"init_signoff\" timestamp=\"t2\">Signoff initiated by Self</EVENT>",
        "<EVENT type=\"echo_commune\">mentions &lt;EVENT type=&quot;init_signoff&quot;</EVENT>",
        "<EVENT type=\"INIT_SIGNOFF\" timestamp=\"t3\">x</EVENT>",
    };
    for (const auto& b : bodies) ASSERT_TRUE(spool_message(psyche, "alice", b, rookery_dir()));
    std::vector<std::string> lines;
    // The drain returns the discarded bodies in spool order, so a caller can still see what was
    // dropped.
    EXPECT_EQ(drain_stale_init_signoffs(psyche, [&](const std::string& l) { lines.push_back(l); }),
              (std::vector<std::string>{bodies[1], bodies[3], bodies[5]}));
    // One line with the count, not one for each row.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "discarded 3 stale INIT_SIGNOFF(s) from spool for alice-psyche"}));
    auto rest = peek_all(psyche, rookery_dir());
    ASSERT_TRUE(rest);
    std::vector<std::string> left;
    for (const auto& row : rest.value()) left.push_back(row.body);
    // The rows that stay keep their text and order, so messages waiting for the Psyche are not
    // lost at start-up.
    EXPECT_EQ(left, (std::vector<std::string>{bodies[0], bodies[2], bodies[4]}));

    // Nothing left to discard: silent.
    lines.clear();
    // The second call also shows that the first one removed its rows for good.
    drain_stale_init_signoffs(psyche, [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty());
}

// A spool that cannot be read (here one that is no database) is passed over
// silently too: the start-up drain says nothing of it.
TEST_F(StaleSignoffs, EmptyMissingOrRefusedSpoolIsSilent) {
    std::vector<std::string> lines;
    // This id has neither a perch nor a spool, which counts as nothing to discard and not as an
    // error.
    drain_stale_init_signoffs("nobody-psyche", [&](const std::string& l) { lines.push_back(l); });
    test::write_file(rookery_dir() / "refused-psyche" / "spool.db", std::string(4096, 'x'));
    // Makes sure that the spool really is refused. If it could be read as an empty one, the
    // silence checked below would say nothing about the failing case.
    ASSERT_FALSE(peek_all("refused-psyche", rookery_dir()));
    drain_stale_init_signoffs("refused-psyche", [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace rook::wrapper
