#include "common/records/time.h"

#include <cstdio>
#include <ctime>
#include <limits>

namespace rook {

namespace {

// Local broken-down time of an instant, with the zone as TZ names it now.
std::tm local_tm(std::int64_t epoch) {
    ::tzset();
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// "+HH:MM" / "-HH:MM" of a UTC offset in seconds (seconds of the offset
// beyond whole minutes are dropped).
std::string offset_text(long offset) {
    char sign = offset < 0 ? '-' : '+';
    long magnitude = offset < 0 ? -offset : offset;
    long hours = magnitude / 3600;
    long minutes = (magnitude % 3600) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, hours, minutes);
    return buf;
}

}  // namespace

std::int64_t unix_now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::string format_timestamp() {
    return format_timestamp_at(unix_now());
}

std::string format_timestamp_at(std::int64_t epoch) {
    // The wall-clock text and the label come from one conversion, so both
    // belong to the same side of a daylight-saving change.
    std::tm tm = local_tm(epoch);
    const char* label = "PT";
    if (tm.tm_gmtoff == -28800) {
        label = "PST";
    } else if (tm.tm_gmtoff == -25200) {
        label = "PDT";
    }
    return format_tm(tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string now_iso_utc() {
    return format_utc_iso(unix_now());
}

std::string format_utc_iso(std::int64_t epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return format_tm(tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::string format_local_rfc3339(std::int64_t epoch) {
    std::tm tm = local_tm(epoch);
    return format_tm(tm, "%Y-%m-%dT%H:%M:%S") + offset_text(tm.tm_gmtoff);
}

std::string now_local_rfc3339() {
    return format_local_rfc3339(unix_now());
}

std::string format_local(std::int64_t epoch, const char* pattern) {
    return format_tm(local_tm(epoch), pattern);
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    std::int64_t delta = 0;
    if (__builtin_sub_overflow(now, then, &delta)) {
        // Only a span of the wrong sign can overflow in this direction.
        delta = now > then ? std::numeric_limits<std::int64_t>::max()
                           : std::numeric_limits<std::int64_t>::min();
    }
    std::int64_t n = delta > 0 ? delta : 0;
    struct Row {
        std::int64_t below;
        std::int64_t unit;
        const char* suffix;
    };
    static constexpr Row rows[] = {
        {60, 1, "s"},         {3600, 60, "m"},        {86400, 3600, "h"},
        {604800, 86400, "d"}, {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
    };
    for (const Row& row : rows) {
        if (delta < row.below) return std::to_string(n / row.unit) + row.suffix + " ago";
    }
    return std::to_string(n / 31536000) + "y ago";
}

}  // namespace rook
