/*
 * Supplies the current time and converts epoch seconds to and from text: labelled local
 * timestamps, RFC 3339 forms and relative ages. unix_now and now_secs both consult the shared
 * fixed_now, so one fix_clock call governs them and the formatters that take no epoch. Local
 * output goes through local_tm, which rereads TZ on each call, so a zone change takes effect at
 * once. The parsers return nothing for text outside their form instead of guessing.
 */
#include "common/records/time.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <string_view>

#include "common/base/fatal.h"

namespace rook {

namespace {

// The instant the clock is fixed at; kUnfixed while it follows the system.
constexpr std::int64_t kUnfixed = std::numeric_limits<std::int64_t>::min();
// One atomic holds both the flag and the instant, so a reader cannot see one without the other.
std::atomic<std::int64_t> fixed_now{kUnfixed};

// Local broken-down time of an instant, with the zone as TZ names it now.
std::tm local_tm(std::int64_t epoch) {
    ::tzset();
    // localtime_r is not required to read TZ itself; the tzset call before it is what makes a
    // changed zone count.
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    return tm;
}

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[128];
    // strftime returns 0 when the text does not fit the buffer, and the result is then an empty
    // string.
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// "+HH:MM" / "-HH:MM" of a UTC offset in seconds (seconds of the offset
// beyond whole minutes are dropped).
std::string offset_text(long offset) {
    // The sign is taken off first so that the divisions work on a non-negative number: -12600
    // gives 3 hours and 30 minutes, written "-03:30".
    char sign = offset < 0 ? '-' : '+';
    long magnitude = offset < 0 ? -offset : offset;
    long hours = magnitude / 3600;
    long minutes = (magnitude % 3600) / 60;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, hours, minutes);
    return buf;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// Checks neither digits nor overflow: callers pass at most four characters that all_digits has
// accepted.
int to_int(std::string_view s) {
    int v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, which puts a leap day at its very end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    // Subtracting 399 makes the division round down for negative years: -1 falls in era -1, not 0.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // With March as month 0, (153 * month + 2) / 5 is the number of days before that month: 0, 31,
    // 61, 92 and so on.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years has 146097 days, and 719468 shifts the origin to 1970-01-01. That date
    // has era 4 and doe 135080: 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

unsigned days_in_month(int y, int m) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return (m == 2 && leap) ? 29 : kDays[m - 1];
}

}  // namespace

void fix_clock(std::optional<std::int64_t> epoch) {
    fixed_now.store(epoch && *epoch != kUnfixed ? *epoch : kUnfixed);
}

std::int64_t unix_now() {
    // The value is loaded once, so the instant tested is the one returned even if fix_clock runs
    // in between.
    if (const std::int64_t fixed = fixed_now.load(); fixed != kUnfixed) return fixed;
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t now_secs() {
    const std::int64_t fixed = fixed_now.load();
    // Rounding down matters just before the epoch: half a second early becomes -1 and is caught
    // below, where truncation would give 0.
    const std::int64_t secs =
        fixed != kUnfixed ? fixed
                          : std::chrono::floor<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    if (secs < 0) {
        stop_command("System clock before UNIX epoch");
    }
    return secs;
}

std::string format_timestamp() {
    return format_timestamp_at(unix_now());
}

std::string format_timestamp_at(std::int64_t epoch) {
    // The wall-clock text and the label come from one conversion, so both
    // belong to the same side of a daylight-saving change.
    std::tm tm = local_tm(epoch);
    const char* label = "PT";
    // The label follows the offset in force at that instant, not the zone's name: 8 hours behind
    // UTC is PST, 7 is PDT, and other offsets keep PT.
    if (tm.tm_gmtoff == -28800) {
        label = "PST";
    } else if (tm.tm_gmtoff == -25200) {
        label = "PDT";
    }
    return format_tm(tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

// Reads back what format_timestamp_at writes. PST and PDT carry their own offset, so the local
// zone does not matter; PT has none and is resolved in the current zone.
std::optional<std::int64_t> parse_timestamp_text(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS LABEL"
    if (text.size() < 21 || text[4] != '-' || text[7] != '-' || text[10] != ' ' ||
        text[13] != ':' || text[16] != ':' || text[19] != ' ') {
        return std::nullopt;
    }
    const auto field = [&](std::size_t at, std::size_t len) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = at; i < at + len; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2);
    const auto hour = field(11, 2), minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second || *month < 1 || *month > 12 ||
        *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
        return std::nullopt;
    }
    std::tm fields{};
    fields.tm_year = *year - 1900;
    fields.tm_mon = *month - 1;
    fields.tm_mday = *day;
    fields.tm_hour = *hour;
    fields.tm_min = *minute;
    fields.tm_sec = *second;
    const std::string_view label = text.substr(20);
    if (label == "PST" || label == "PDT") {
        std::tm utc = fields;
        // The fields are converted as if they were UTC, then the label's distance behind UTC is
        // added: midnight PST is 08:00 UTC, 28800 seconds later.
        const std::time_t as_utc = ::timegm(&utc);
        return static_cast<std::int64_t>(as_utc) + (label == "PST" ? 28800 : 25200);
    }
    if (label != "PT") return std::nullopt;
    std::optional<std::int64_t> latest;
    // Both daylight-saving settings are tried because a wall time repeated when clocks go back
    // names two instants; the later one wins. Each pass needs a fresh copy, since mktime
    // normalises its argument in place.
    for (int dst : {0, 1}) {
        std::tm local = fields;
        local.tm_isdst = dst;
        const std::time_t t = std::mktime(&local);
        if (t == static_cast<std::time_t>(-1)) continue;
        const std::tm back = local_tm(static_cast<std::int64_t>(t));
        // The instant must convert back to the same fields, which drops wall times skipped by a
        // clock change. Offsets of 8 or 7 hours behind UTC are dropped too, because the writer
        // would have labelled them PST or PDT.
        if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon ||
            back.tm_mday != fields.tm_mday || back.tm_hour != fields.tm_hour ||
            back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec ||
            back.tm_gmtoff == -28800 || back.tm_gmtoff == -25200) {
            continue;
        }
        latest = std::max(latest.value_or(t), static_cast<std::int64_t>(t));
    }
    return latest;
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

bool is_calendar_epoch(std::int64_t epoch) {
    // Checked before the conversion: beyond this a year does not fit the
    // calendar functions' int.
    constexpr std::int64_t kYear10000 = 253402300800;   // 10000-01-01T00:00:00Z
    constexpr std::int64_t kYear1 = -62135596800;       // 0001-01-01T00:00:00Z
    if (epoch < kYear1 || epoch >= kYear10000) return false;
    ::tzset();
    const auto t = static_cast<std::time_t>(epoch);
    std::tm local{};
    std::tm utc{};
    if (::localtime_r(&t, &local) == nullptr || ::gmtime_r(&t, &utc) == nullptr) return false;
    // The local year can leave the range while the UTC year is still inside: the last second of
    // 9999 in UTC is already year 10000 in a zone east of it.
    for (const std::tm* tm : {&local, &utc}) {
        const long year = static_cast<long>(tm->tm_year) + 1900;
        if (year < 1 || year > 9999) return false;
    }
    return true;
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
    // An instant in the future counts as zero and reads "0s ago".
    std::int64_t n = delta > 0 ? delta : 0;
    struct Row {
        std::int64_t below;
        std::int64_t unit;
        const char* suffix;
    };
    // Each unit equals the bound of the row before, so the count is at least 1 after the first
    // row. Months are 30 days and years 365: 29 days reads "4w ago", 364 days "12mo ago".
    static constexpr Row rows[] = {
        {60, 1, "s"},         {3600, 60, "m"},        {86400, 3600, "h"},
        {604800, 86400, "d"}, {2592000, 604800, "w"}, {31536000, 2592000, "mo"},
    };
    for (const Row& row : rows) {
        if (delta < row.below) return std::to_string(n / row.unit) + row.suffix + " ago";
    }
    return std::to_string(n / 31536000) + "y ago";
}

// The shortest accepted text, with a bare Z, has 20 bytes, so after the length check the fixed
// positions up to the seconds can be read without further bounds checks.
std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    // YYYY-MM-DD
    if (s.size() < 20) return std::nullopt;
    if (!all_digits(s.substr(0, 4)) || s[4] != '-' || !all_digits(s.substr(5, 2)) || s[7] != '-' ||
        !all_digits(s.substr(8, 2))) {
        return std::nullopt;
    }
    const int year = to_int(s.substr(0, 4));
    const int month = to_int(s.substr(5, 2));
    const int day = to_int(s.substr(8, 2));
    // The month is tested first because days_in_month uses it as a table index.
    if (month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > days_in_month(year, month)) {
        return std::nullopt;
    }
    // 'T', 't' or a blank, then HH:MM:SS
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!all_digits(s.substr(11, 2)) || s[13] != ':' || !all_digits(s.substr(14, 2)) ||
        s[16] != ':' || !all_digits(s.substr(17, 2))) {
        return std::nullopt;
    }
    const int hour = to_int(s.substr(11, 2));
    const int minute = to_int(s.substr(14, 2));
    const int second = to_int(s.substr(17, 2));
    if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
    size_t i = 19;
    // optional fraction, dropped
    if (i < s.size() && s[i] == '.') {
        ++i;
        const size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    if (i >= s.size()) return std::nullopt;
    std::int64_t offset = 0;
    if (s[i] == 'Z' || s[i] == 'z') {
        ++i;
    } else if (s[i] == '+' || s[i] == '-') {
        const bool negative = s[i] == '-';
        // Exactly six bytes must remain, which keeps the reads below in bounds and refuses
        // trailing text.
        if (s.size() - i != 6 || !all_digits(s.substr(i + 1, 2)) || s[i + 3] != ':' ||
            !all_digits(s.substr(i + 4, 2))) {
            return std::nullopt;
        }
        const int oh = to_int(s.substr(i + 1, 2));
        const int om = to_int(s.substr(i + 4, 2));
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (negative ? -1 : 1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    // A leap second (:60) counts as the last second of its minute.
    const int sec = second == 60 ? 59 : second;
    const std::int64_t days =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // The offset is local time minus UTC, so it is subtracted: 1970-01-02T00:00:00+01:00 gives
    // 86400 - 3600 = 82800.
    return days * 86400 + hour * 3600 + minute * 60 + sec - offset;
}

}  // namespace rook
