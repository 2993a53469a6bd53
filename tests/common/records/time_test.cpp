#include "common/records/time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <regex>

#include "support/test_env.h"

namespace rook {
namespace {

using test::ScopedEnv;

// Pins the local zone with a POSIX TZ rule (no zone database needed).
class PinnedZone {
  public:
    explicit PinnedZone(const char* rule) : env_("TZ", std::string(rule)) { ::tzset(); }
    ~PinnedZone() { ::tzset(); }

  private:
    ScopedEnv env_;
};

constexpr std::int64_t kJan15Noon = 1768478400;  // 2026-01-15T12:00:00Z
constexpr std::int64_t kJul15Noon = 1784116800;  // 2026-07-15T12:00:00Z
constexpr std::int64_t kDstStarts = 1772964000;  // 2026-03-08T10:00:00Z, 02:00 PST

struct StampCase {
    const char* zone;
    std::int64_t epoch;
    const char* stamp;
    const char* rfc3339;
};

TEST(LocalTime, StampAndOffsetForms) {
    const StampCase cases[] = {
        {"PST8PDT,M3.2.0,M11.1.0", kJan15Noon, "2026-01-15 04:00:00 PST",
         "2026-01-15T04:00:00-08:00"},
        {"PST8PDT,M3.2.0,M11.1.0", kJul15Noon, "2026-07-15 05:00:00 PDT",
         "2026-07-15T05:00:00-07:00"},
        // Either side of the spring change carries its own label.
        {"PST8PDT,M3.2.0,M11.1.0", kDstStarts - 1, "2026-03-08 01:59:59 PST",
         "2026-03-08T01:59:59-08:00"},
        {"PST8PDT,M3.2.0,M11.1.0", kDstStarts, "2026-03-08 03:00:00 PDT",
         "2026-03-08T03:00:00-07:00"},
        // UTC-7 all year is labelled by its offset alone.
        {"MST7", kJan15Noon, "2026-01-15 05:00:00 PDT", "2026-01-15T05:00:00-07:00"},
        {"UTC0", kJan15Noon, "2026-01-15 12:00:00 PT", "2026-01-15T12:00:00+00:00"},
        {"<+01>-1", kJan15Noon, "2026-01-15 13:00:00 PT", "2026-01-15T13:00:00+01:00"},
        {"<+0530>-5:30", kJan15Noon, "2026-01-15 17:30:00 PT", "2026-01-15T17:30:00+05:30"},
        {"<-0330>3:30", kJan15Noon, "2026-01-15 08:30:00 PT", "2026-01-15T08:30:00-03:30"},
        {"<-09>9", kJan15Noon, "2026-01-15 03:00:00 PT", "2026-01-15T03:00:00-09:00"},
    };
    for (const auto& c : cases) {
        PinnedZone zone(c.zone);
        EXPECT_EQ(format_timestamp_at(c.epoch), c.stamp) << c.zone;
        EXPECT_EQ(format_local_rfc3339(c.epoch), c.rfc3339) << c.zone;
    }
}

// The stamp read back gives its instant in every zone where the text can
// be read: a Pacific label by itself, "PT" in the zone that wrote it; of a
// local time that occurs twice, the later instant. A "PT" text read where the
// zone is Pacific, and texts of another form, give nothing.
TEST(LocalTime, StampReadBack) {
    const std::int64_t kFallBack = 1793523600;  // 2026-11-01T09:00:00Z, 01:00 PST (second time)
    const std::pair<const char*, std::int64_t> written[] = {
        {"PST8PDT,M3.2.0,M11.1.0", kJan15Noon}, {"PST8PDT,M3.2.0,M11.1.0", kJul15Noon},
        {"UTC0", kJan15Noon},  {"<+0530>-5:30", kJul15Noon},
        {"<-09>9", kJan15Noon}, {"MST7", kJan15Noon},
        {"CET-1CEST,M3.5.0,M10.5.0/3", kJul15Noon},
    };
    for (const auto& [rule, epoch] : written) {
        PinnedZone zone(rule);
        EXPECT_EQ(parse_timestamp_text(format_timestamp_at(epoch)), epoch) << rule;
    }
    {
        PinnedZone zone("PST8PDT,M3.2.0,M11.1.0");
        // 01:00 PDT and 01:00 PST: the text says which.
        EXPECT_EQ(parse_timestamp_text(format_timestamp_at(kFallBack - 3600)), kFallBack - 3600);
        EXPECT_EQ(parse_timestamp_text(format_timestamp_at(kFallBack)), kFallBack);
        EXPECT_EQ(parse_timestamp_text("2026-01-15 12:00:00 PT"), std::nullopt);
    }
    {
        // 02:30 occurs twice when this zone falls back at 03:00 CEST.
        PinnedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(parse_timestamp_text("2026-10-25 02:30:00 PT"), 1792891800);  // 01:30Z
    }
    for (const char* bad : {"", "then", "2026-01-15 12:00:00", "2026-01-15 12:00:00 UTC",
                            "2026-13-15 12:00:00 PST", "2026-01-15T12:00:00 PST",
                            "2026-01-15 12:0x:00 PST"}) {
        EXPECT_EQ(parse_timestamp_text(bad), std::nullopt) << bad;
    }
}

TEST(LocalTime, CurrentStampLabelFollowsZone) {
    const std::regex shape(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d (PST|PDT|PT))");
    {
        PinnedZone zone("PST8");
        std::string s = format_timestamp();
        EXPECT_TRUE(std::regex_match(s, shape)) << s;
        EXPECT_EQ(s.size(), 23u);
        EXPECT_TRUE(s.ends_with(" PST")) << s;
    }
    {
        PinnedZone zone("MST7");
        EXPECT_TRUE(format_timestamp().ends_with(" PDT"));
    }
    {
        PinnedZone zone("UTC0");
        std::string s = format_timestamp();
        EXPECT_EQ(s.size(), 22u);
        EXPECT_TRUE(s.ends_with(" PT")) << s;
    }
    {
        PinnedZone zone("<+01>-1");
        EXPECT_TRUE(format_timestamp().ends_with(" PT"));
        EXPECT_TRUE(std::regex_match(now_local_rfc3339(),
                                     std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+01:00)")));
    }
}

TEST(LocalTime, ArbitraryPattern) {
    PinnedZone zone("PST8PDT,M3.2.0,M11.1.0");
    EXPECT_EQ(format_local(kJan15Noon, "%H:%M:%S"), "04:00:00");
}

TEST(UtcTime, Forms) {
    EXPECT_EQ(format_utc_iso(kJan15Noon), "2026-01-15T12:00:00Z");
    EXPECT_EQ(format_utc_iso(0), "1970-01-01T00:00:00Z");
    PinnedZone zone("<+0530>-5:30");  // the local zone does not matter
    std::string now = now_iso_utc();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_TRUE(std::regex_match(now, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << now;
    std::int64_t t = unix_now();
    EXPECT_LE(std::abs(t - static_cast<std::int64_t>(std::time(nullptr))), 1);
}

// A fixed clock is what every reader of "now" reads, and the texts of now
// follow it; once it is gone, the system clock is read again.
TEST(Clock, AFixedClockIsReadUntilTheSystemClockIsBack) {
    {
        test::FixedClock fixed(kJan15Noon);
        EXPECT_EQ(unix_now(), kJan15Noon);
        EXPECT_EQ(now_secs(), kJan15Noon);
        EXPECT_EQ(now_iso_utc(), "2026-01-15T12:00:00Z");
        PinnedZone zone("PST8PDT,M3.2.0,M11.1.0");
        EXPECT_EQ(format_timestamp(), "2026-01-15 04:00:00 PST");
    }
    const auto before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t secs = now_secs();
    const std::int64_t unix = unix_now();
    const auto after = static_cast<std::int64_t>(std::time(nullptr));
    EXPECT_GT(before, kJan15Noon);  // the clock of this machine is later
    // time() may read a coarser clock, a tick behind the precise one.
    for (std::int64_t t : {secs, unix}) {
        EXPECT_LE(before - 1, t);
        EXPECT_LE(t, after + 1);
    }
}

TEST(RelativeTime, Rows) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0s ago"},        {30, "30s ago"},        {59, "59s ago"},      {60, "1m ago"},
        {300, "5m ago"},      {3599, "59m ago"},      {3600, "1h ago"},     {10800, "3h ago"},
        {86399, "23h ago"},   {86400, "1d ago"},      {172800, "2d ago"},   {604799, "6d ago"},
        {604800, "1w ago"},   {1209600, "2w ago"},    {2591999, "4w ago"},  {2592000, "1mo ago"},
        {5184000, "2mo ago"}, {31535999, "12mo ago"}, {31536000, "1y ago"}, {63072000, "2y ago"},
    };
    for (const auto& [now, text] : cases) EXPECT_EQ(relative_time(0, now), text) << now;
}

TEST(RelativeTime, NegativeAndSaturating) {
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(relative_time(1000, 1000), "0s ago");
    EXPECT_EQ(relative_time(2000, 1000), "0s ago");
    EXPECT_EQ(relative_time(kMin, kMax), "292471208677y ago");
    EXPECT_EQ(relative_time(kMax, kMin), "0s ago");
    EXPECT_EQ(relative_time(-100, 20), "2m ago");
}

}  // namespace
}  // namespace rook
