/*
 * Exercises the reminder store from end to end: entries are written as a JSON array, loaded with
 * the file's modification time, parsed leniently, searched for the next future epoch and drained
 * into the Self's spool once due. Tests that touch the disk use the PulseFile fixture and its home
 * tree, while the parsing and next-epoch tests work on values alone. A drain takes the in-memory
 * list together with its file, so the tests compare list, file and spool rows with each other.
 */
#include "reminders/pulse.h"

#include <gtest/gtest.h>

#include <limits>

#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/spool/spool.h"
#include "messaging/events.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using new_alarm::PulseEntry;

class PulseFile : public TempHomeTest {};

TEST_F(PulseFile, WritesTheDocumentedFormatAndReadsItBack) {
    fs::path file = pulse_file("self");
    new_alarm::write_back(file, {});
    EXPECT_EQ(read_file(file), "[]");

    std::vector<PulseEntry> entries{{1700000000, "first"}, {1700000100, "second \"q\" é"}};
    new_alarm::write_back(file, entries);
    EXPECT_EQ(read_file(file),
              "[\n  {\n    \"epoch\": 1700000000,\n    \"message\": \"first\"\n  },\n  {\n    "
              "\"epoch\": 1700000100,\n    \"message\": \"second \\\"q\\\" é\"\n  }\n]");
    auto [loaded, mtime] = new_alarm::load_with_mtime(file);
    EXPECT_EQ(loaded, entries);
    EXPECT_TRUE(mtime.has_value());
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // A missing file is no error: it loads as no entries and, unlike the file above, no time.
    auto [missing, no_time] = new_alarm::load_with_mtime(home() / "nope.json");
    EXPECT_TRUE(missing.empty());
    EXPECT_FALSE(no_time.has_value());
}

TEST(PulseEntries, ReaderDropsMalformedElements) {
    // 9223372036854775808 is 2^63, one past the int64_t maximum, so it must be dropped and not
    // wrapped. An unknown key or a negative epoch does not disqualify an element.
    auto entries = new_alarm::parse_pulse_entries(
        R"([{"epoch": 1.5, "message": "frac"}, {"epoch": "1", "message": "text"},
            {"epoch": 5}, 7, {"epoch": 9223372036854775808, "message": "big"},
            {"epoch": -3, "message": "old", "extra": true}, {"epoch": 10, "message": "ok"}])");
    EXPECT_EQ(entries, (std::vector<PulseEntry>{{-3, "old"}, {10, "ok"}}));
    // A lone object is refused even though it would be a valid element of an array.
    EXPECT_TRUE(new_alarm::parse_pulse_entries(R"({"epoch": 1, "message": "x"})").empty());
    EXPECT_TRUE(new_alarm::parse_pulse_entries("not json").empty());
}

TEST(PulseEntries, NextEpochIsTheNearestStrictlyAhead) {
    // next_pulse_epoch takes no time argument, so the offsets are wide enough that a second
    // passing after this reading changes no result.
    int64_t t = rook::now_secs();
    // The later epoch comes first, so returning the first future entry found would fail.
    EXPECT_EQ(new_alarm::next_pulse_epoch({{t - 10, "a"}, {t + 9999, "c"}, {t + 500, "b"}}),
              t + 500);
    EXPECT_EQ(new_alarm::next_pulse_epoch({{t - 10, "a"}, {t - 5, "b"}}), std::nullopt);
    EXPECT_EQ(new_alarm::next_pulse_epoch({}), std::nullopt);
}

TEST_F(PulseFile, DrainFiresDueEntriesIntoTheSelfSpool) {
    int64_t t = rook::now_secs();
    fs::path file = pulse_file("self");
    // An epoch equal to the clock already counts as due. The int64_t minimum would overflow a
    // plain "now minus epoch".
    std::vector<PulseEntry> cache{{t - 5, "fire-me"},
                                  {t, "due now"},
                                  {t + 7200, "stay"},
                                  {-20, "before 1970"},
                                  {std::numeric_limits<int64_t>::min(), "before time"}};
    new_alarm::write_back(file, cache);
    new_alarm::drain_due_into_cache(cache, "self", file);
    EXPECT_EQ(cache, (std::vector<PulseEntry>{{t + 7200, "stay"}}));
    EXPECT_EQ(new_alarm::load_with_mtime(file).first, cache);

    auto rows = peek_all("self", rookery_dir());
    ASSERT_TRUE(rows);
    // Four of the five entries are due, and their rows keep the list's order, which the indexes
    // below rely on.
    ASSERT_EQ(rows.value().size(), 4u);
    for (const auto& row : rows.value()) {
        EXPECT_EQ(row.from_id, "self");
        // Each reminder text reads back as an alarm event of the Self.
        auto line = assemble_event_line("self", row.from_id, row.body);
        ASSERT_TRUE(line);
        EXPECT_TRUE(line->starts_with("<EVENT type=\"alarm\" target-time=\"")) << *line;
    }
    EXPECT_TRUE(rows.value()[0].body.ends_with("): fire-me"));
    // Before 1970 is a local time like any other; only a year the calendar
    // cannot hold is left as the epoch number.
    EXPECT_TRUE(rows.value()[2].body.starts_with(
        "TIMED PULSE (target=" + format_local_rfc3339(-20) + "; fired="))
        << rows.value()[2].body;
    EXPECT_TRUE(
        rows.value()[3].body.starts_with("TIMED PULSE (target=-9223372036854775808; fired="))
        << rows.value()[3].body;
}

TEST_F(PulseFile, DrainWithNothingDueWritesNothing) {
    fs::path file = pulse_file("self");
    std::vector<PulseEntry> empty;
    new_alarm::drain_due_into_cache(empty, "self", file);
    // The file did not exist before the call, so its absence shows that nothing was saved.
    EXPECT_FALSE(fs::exists(file));

    std::vector<PulseEntry> ahead{{rook::now_secs() + 3600, "later"}};
    new_alarm::drain_due_into_cache(ahead, "self", file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(ahead.size(), 1u);
}

TEST_F(PulseFile, FailedSpoolWriteIsReportedAndTheEntryStillLeaves) {
    // A file where the perch directory should be makes the spool fail.
    write_file(rookery_dir() / "self", "not a directory");
    std::vector<PulseEntry> cache{{rook::now_secs() - 1, "x"}};
    testing::internal::CaptureStderr();
    auto [remaining, fired] = new_alarm::fire_expired_inline(cache, "self");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(remaining.empty());
    // The count covers entries taken off the list, delivered or not.
    EXPECT_EQ(fired, 1u);
    EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for self: ")) << err;
}

}  // namespace
}  // namespace rook::test
