#pragma once
// The program's time texts: the local stamp with its Pacific zone label,
// the UTC stamp, the local RFC 3339 form with a numeric offset, and the short
// age label. None of them fails. The local forms follow the process's time
// zone (TZ) as it is at the moment of the call.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

// The clock that unix_now() and now_secs() read: the system clock, unless
// a program that must give the same bytes on every run (a fuzz target that
// makes spools at start-up) has fixed it at `epoch`; nullopt sets the
// system clock back. The program itself never fixes it.
void fix_clock(std::optional<std::int64_t> epoch);

// UNIX seconds of the current instant.
std::int64_t unix_now();

// UNIX seconds of the current instant, for what is stored or compared as a
// due time; stops the program with "System clock before UNIX epoch" when the
// clock reads before 1970.
std::int64_t now_secs();

// Local "%Y-%m-%d %H:%M:%S", a blank, then "PST" at UTC-8, "PDT" at UTC-7,
// "PT" at any other offset. Example: "2026-05-20 10:00:00 PDT".
std::string format_timestamp();
// The same for a given instant.
std::string format_timestamp_at(std::int64_t epoch);

// The UNIX seconds a text of format_timestamp names, as far as this
// process's time zone can tell: "PST" and "PDT" fix the offset; "PT" (any
// other offset) is read in this process's zone, and only where that zone
// gives neither Pacific offset at that time. Of two readings of a local time
// that occurs twice, the later. Nothing for a text of another form.
std::optional<std::int64_t> parse_timestamp_text(std::string_view text);

// UTC "%Y-%m-%dT%H:%M:%SZ" of the current instant, e.g. "2026-05-20T08:00:00Z".
std::string now_iso_utc();
// The same for a given instant.
std::string format_utc_iso(std::int64_t epoch);

// Local "%Y-%m-%dT%H:%M:%S" followed by the offset as "+HH:MM" / "-HH:MM"
// (UTC gives "+00:00"), e.g. "2026-05-20T10:00:00-07:00".
std::string format_local_rfc3339(std::int64_t epoch);
// Whether the instant has a date of four-digit year (1 to 9999) both in UTC
// and in the local zone: one the time texts can show.
bool is_calendar_epoch(std::int64_t epoch);
std::string now_local_rfc3339();

// Local time of an instant in any strftime pattern (for example "%H:%M:%S").
std::string format_local(std::int64_t epoch, const char* pattern);

// Age of `then` seen from `now`: "{}s ago", "{}m ago", "{}h ago", "{}d ago",
// "{}w ago", "{}mo ago" (30 days) or "{}y ago" (365 days). A negative span
// gives "0s ago"; the subtraction saturates instead of wrapping.
std::string relative_time(std::int64_t then, std::int64_t now);

// UNIX seconds of an RFC 3339 date-time: "YYYY-MM-DD", 'T', 't' or a blank,
// "HH:MM:SS" with an optional fraction (dropped), then "Z"/"z" or a signed
// "HH:MM" offset, and nothing after it. Nothing when the text is not that.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace rook
