// The reminders block every Psyche run ends with, and the one-shot pulse
// period override.
#include "live/wrapper/passive.h"

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/records/time.h"
#include "support/test_env.h"

namespace rook::wrapper {
namespace {

// Passed in as the current time, so the epochs below stay past or future whenever the test runs:
// 1800000060 is a minute ahead, 1799996400 an hour behind.
constexpr std::int64_t kNow = 1'800'000'000;

// The entries must bring their own indent and closing newline, since the path line follows them
// directly.
std::string block_of(const std::string& lines, const std::filesystem::path& file) {
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " +
           file.string() + "\n[/PASSIVE_CONTEXT]\n";
}

TEST(PulsesBlock, ShowsOnlyRemindersStillAhead) {
    test::TempDir dir;
    const auto file = dir.path() / "alice.json";
    struct Case {
        const char* name;
        std::optional<std::string> content;  // none: no file
        std::string lines;                   // "": no block at all
    };
    // An entry is shown only if its epoch is strictly later than now, and entries keep the file's
    // order, not the order of their times. A fractional or quoted epoch, a missing or numeric
    // message, or a bare string drops that entry alone; the valid one after them still shows.
    // Newlines, tabs and control characters are escaped so that a message can't break out of its
    // line, while é stays as its two UTF-8 bytes.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, ""},
        {"not JSON", "{not json", ""},
        {"not an array", R"({"epoch":1800000100,"message":"x"})", ""},
        {"empty array", "[]", ""},
        {"all past", R"([{"epoch":1799999990,"message":"a"},{"epoch":1799996400,"message":"b"}])",
         ""},
        {"epoch equal to now is not shown", R"([{"epoch":1800000000,"message":"a"}])", ""},
        {"one past, one future",
         R"([{"epoch":1799999990,"message":"old"},{"epoch":1800000060,"message":"soon"}])",
         "  epoch 1800000060: \"soon\"\n"},
        {"file order kept",
         R"([{"epoch":1800000900,"message":"a"},{"epoch":1800000100,"message":"b"}])",
         "  epoch 1800000900: \"a\"\n  epoch 1800000100: \"b\"\n"},
        {"wrong shapes skipped",
         R"([{"epoch":1800000100.5,"message":"frac"},{"epoch":"1800000100","message":"text"},)"
         R"({"epoch":1800000100},"bare",{"epoch":1800000100,"message":7},)"
         R"({"epoch":1800000200,"message":"kept"}])",
         "  epoch 1800000200: \"kept\"\n"},
        {"escapes keep the entry on one line",
         R"([{"epoch":1800000100,"message":"say \"hi\"\nthen\ttab \\ it's caf\u00e9\u0000\u0007"}])",
         "  epoch 1800000100: \"say \\\"hi\\\"\\nthen\\ttab \\\\ it's caf\xC3\xA9\\0\\u{7}\"\n"},
    };
    for (const auto& c : cases) {
        // Cases share one path, so the previous case's file has to go before a case that expects
        // none.
        std::filesystem::remove(file);
        if (c.content) test::write_file(file, *c.content);
        // With nothing to show, the result is wholly empty, without header or path line.
        const std::string expected = c.lines.empty() ? "" : block_of(c.lines, file);
        EXPECT_EQ(compose_pulses_block(file, kNow), expected) << c.name;
    }
}

class PassiveContextTest : public test::TempHomeTest {};

TEST_F(PassiveContextTest, ReadsTheSelfsPulseFileWithoutChangingIt) {
    WrapperState state;
    state.self_id = "alice";
    EXPECT_EQ(compose_passive_context(state), "");

    const auto file = pulse_file("alice");
    // This call takes no time argument, so the reminder is set an hour past the real clock to stay
    // ahead while the test runs.
    const std::int64_t due = unix_now() + 3600;
    const std::string content = "[{\"epoch\":" + std::to_string(due) +
                                ",\"message\":\"stand-up\"},{\"epoch\":1,\"message\":\"gone\"}]";
    test::write_file(file, content);
    EXPECT_EQ(compose_passive_context(state),
              block_of("  epoch " + std::to_string(due) + ": \"stand-up\"\n", file));
    // The entry with epoch 1 is left out of the block but stays in the file: composing filters, it
    // doesn't prune.
    EXPECT_EQ(test::read_file(file), content);

    // Alice's file is still in place, so an empty result shows that the id picks the file.
    state.self_id = "bob";  // another Self's reminders are not shown
    EXPECT_EQ(compose_passive_context(state), "");
}

TEST(PulsePeriod, OverrideLastsOnePoll) {
    WrapperState state;
    state.period = 1200;
    state.next_pulse_override = 120;
    EXPECT_EQ(select_pulse_period(state), 120u);
    // Choosing the period also clears the override, so calling it twice for one poll would lose
    // the 120; the calls here give 120, 1200, 1200.
    EXPECT_FALSE(state.next_pulse_override.has_value());
    EXPECT_EQ(select_pulse_period(state), 1200u);
    EXPECT_EQ(select_pulse_period(state), 1200u);
    EXPECT_FALSE(state.next_pulse_override.has_value());
}

}  // namespace
}  // namespace rook::wrapper
