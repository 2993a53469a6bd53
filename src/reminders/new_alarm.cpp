/*
 * Turns a time text and a message into one stored reminder. handle_new_alarm checks the id, then
 * the time, then the body, and ends at the first one refused; it takes the pulse directory's lock
 * only after that, so no wait for input happens under it. While the lock object lives, the pulse
 * file is loaded, gets one entry at its end and is replaced. The helpers above it pass failures
 * back as text, and the handler prints them. A perch without a live agent brings a warning, not a
 * failure, because the entry is already stored by then.
 */
#include "reminders/new_alarm.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>

#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "platform/dir_lock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "platform/file_text.h"
#include "reminders/pulse.h"

namespace rook::new_alarm {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRelativeExpected = "expected +Nm, +Nh, or +NhMm";

// An optional sign and one or more ASCII digits, within a signed 64-bit value.
std::optional<int64_t> decimal_i64(std::string_view text) {
    // The value is built as an unsigned magnitude because the negative range reaches one further
    // than the positive: up to 2^63 after a minus sign, up to 2^63 - 1 otherwise.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Refuses the empty text and a lone sign, which would otherwise come out as 0.
    if (text.empty()) return std::nullopt;
    const uint64_t limit = uint64_t{1} << 63;  // |INT64_MIN|
    const uint64_t max_magnitude = negative ? limit : limit - 1;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tests before multiplying, so v never wraps. With v = 922337203685477580 and no minus
        // sign, a last digit 7 passes and gives INT64_MAX, while 8 lowers the bound to
        // 922337203685477579 and is refused.
        if (v > (max_magnitude - digit) / 10) return std::nullopt;
        v = v * 10 + digit;
    }
    if (!negative) return static_cast<int64_t>(v);
    // A magnitude of 2^63 has no positive int64_t to negate, so INT64_MIN is returned directly.
    return v == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

// now + amount * unit, or nothing when a product or the sum leaves 64 bits.
std::optional<int64_t> shifted(int64_t base, int64_t amount, int64_t unit) {
    int64_t product = 0;
    int64_t sum = 0;
    // The builtins report overflow instead of running into undefined signed arithmetic, so huge
    // amounts typed by a user end as a plain refusal.
    if (__builtin_mul_overflow(amount, unit, &product)) return std::nullopt;
    if (__builtin_add_overflow(base, product, &sum)) return std::nullopt;
    return sum;
}

Result<int64_t> parse_relative(std::string_view spec) {
    // The caller has already seen the leading '+', so substr(1) is in range. A second sign stays
    // in the text and is accepted by decimal_i64: "+-5m" means 300 seconds ago.
    const std::string_view r = spec.substr(1);
    const int64_t now = now_secs();
    const std::string invalid_hours = "invalid hours in " + quoted(r);
    const std::string invalid_minutes = "invalid minutes in " + quoted(r);
    // The first 'h' splits hours from minutes. "+1h30m" gives hours 1, so now + 3600, then the
    // rest "30m" adds 1800, for now + 5400 in all.
    if (auto h = r.find('h'); h != std::string_view::npos) {
        const auto hours = decimal_i64(r.substr(0, h));
        if (!hours) return err(invalid_hours);
        const auto after_hours = shifted(now, *hours, 3600);
        if (!after_hours) return err(invalid_hours);
        const std::string_view rest = r.substr(h + 1);
        if (rest.empty()) return *after_hours;
        // Whatever follows the hours must end in 'm', so "+1h30" is refused rather than read as
        // minutes. For "+1hm" the digits before the 'm' are empty, and decimal_i64 refuses them.
        if (!spec.ends_with('m')) {
            return err("unrecognized time spec " + quoted(r) + ": " +
                       std::string(kRelativeExpected));
        }
        const auto minutes = decimal_i64(rest.substr(0, rest.size() - 1));
        if (!minutes) return err(invalid_minutes);
        const auto due = shifted(*after_hours, *minutes, 60);
        if (!due) return err(invalid_minutes);
        return *due;
    }
    // A bare '+' stops here, so the size() - 1 below always has a character to drop.
    if (r.empty() || !spec.ends_with('m')) {
        return err("unrecognized time spec '+" + std::string(r) +
                   "': " + std::string(kRelativeExpected));
    }
    const auto minutes = decimal_i64(r.substr(0, r.size() - 1));
    if (!minutes) return err(invalid_minutes);
    const auto due = shifted(now, *minutes, 60);
    if (!due) return err(invalid_minutes);
    return *due;
}

// The local zone's offset from UTC at an instant, in seconds.
std::optional<long> local_offset_at(int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm.tm_gmtoff;
}

// The instants whose local wall-clock reading is `wall` (the reading
// counted as if it were UTC seconds): none in a skipped hour, two in a
// repeated one.
std::set<int64_t> local_instants(int64_t wall) {
    ::tzset();
    // Local reading = instant + offset, so each offset near the reading proposes one instant.
    // Probing a day to either side finds the offsets before and after a clock change; the set
    // merges the equal candidates of an ordinary day.
    std::set<int64_t> found;
    for (int64_t probe : {wall - 86400, wall, wall + 86400}) {
        const auto offset = local_offset_at(probe);
        if (!offset) continue;
        const int64_t candidate = wall - *offset;
        // A candidate counts only if its own offset is the one that produced it. If the offset
        // goes from 3600 to 7200 at 01:00 UTC, the reading 02:30 (9000) proposes 5400 and 1800;
        // the first already has 7200 and the second still 3600, so neither is kept. In the
        // opposite change both hold.
        if (local_offset_at(candidate) == offset) found.insert(candidate);
    }
    return found;
}

// Only line ends at the very end go; those inside the text and trailing blanks stay. Text made up
// of line ends alone becomes empty, which resolve_body refuses.
std::string strip_trailing_line_ends(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

// Decides in resolve_body whether the words are the body, and is asked again in handle_new_alarm
// to learn whether they were. Both calls must use the same test, or the path check would run on
// the wrong source.
bool holds_text(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\v\f") != std::string_view::npos;
}

// The reason a body source was refused for its size.
std::string too_large_text() {
    return "it holds more than " + std::to_string(kMaxBodyBytes >> 20) +
           " MiB, the most a reminder may hold";
}

Result<std::string> read_message_file(const fs::path& path) {
    auto file = platform::read_regular_file(path, kMaxBodyBytes, platform::LastLink::Follow);
    if (!file) {
        if (file.error() == platform::FileRefusal::TooLarge) return err(too_large_text());
        return err(file.error().message());
    }
    // The body ends up as a JSON string in the pulse file, and JSON text is UTF-8, so other bytes
    // are refused here instead of being altered on writing.
    if (!is_valid_utf8(file.value().bytes)) return err("stream did not contain valid UTF-8");
    return std::move(file.value().bytes);
}

// Errors from resolve_body already carry the prefix and those from parse_time_spec do not, so it
// is added only where missing. The result is the handler's own failure status.
int refuse(std::string_view message) {
    std::string line(message);
    if (!line.starts_with(kInvalidPrefix)) line.insert(0, kInvalidPrefix);
    std::fprintf(stderr, "%s\n", line.c_str());
    return 1;
}

}  // namespace

Result<int64_t> parse_time_spec(std::string_view spec) {
    // The '+' form is tried first and is final: a bad relative time returns its own error and is
    // not retried as a date.
    if (spec.starts_with('+')) {
        auto due = parse_relative(spec);
        // A due time no calendar date names could be neither shown nor
        // told apart from a sound one.
        if (due && !is_calendar_epoch(due.value())) {
            return err("time spec " + quoted(spec) +
                       " gives a due time that is not a date (the years 1 to 9999)");
        }
        return due;
    }
    if (auto instant = parse_rfc3339(spec)) return *instant;
    // 19 is the length of "2026-03-29T15:30:00", with the 'T' at index 10. Text with an offset was
    // handled by the parse above, so only a reading without one gets this far.
    if (spec.size() == 19 && spec[10] == 'T') {
        // A wall-clock reading without an offset: the same text as UTC
        // gives its reading in seconds, then the zone decides.
        if (auto wall = parse_rfc3339(std::string(spec) + "Z")) {
            auto instants = local_instants(*wall);
            // One instant is an answer; none or two are both reported as ambiguous, since picking
            // one could fire the reminder at an hour the user did not mean.
            if (instants.size() == 1) return *instants.begin();
            return err("ambiguous local datetime " + quoted(spec));
        }
    }
    return err("unrecognized time spec " + quoted(spec) +
               ": expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)");
}

Result<std::string> resolve_body(const std::vector<std::string>& words,
                                 const std::optional<fs::path>& message_file) {
    // Words win over both other sources. Words that are only white space count as absent, so the
    // message file is tried next, and standard input is read only when no file was named.
    std::string from_words = join(words, " ");
    if (holds_text(from_words)) return from_words;
    const std::string prefix(kInvalidPrefix);
    if (message_file) {
        auto text = read_message_file(*message_file);
        if (!text) {
            return err(prefix + "cannot read message file " + message_file->string() + ": " +
                       text.error());
        }
        std::string body = strip_trailing_line_ends(std::move(text).value());
        if (body.empty()) {
            return err(prefix + "message file " + message_file->string() + " is empty");
        }
        return body;
    }
    auto input = platform::read_standard_input_to_end(kMaxBodyBytes);
    if (!input) {
        return err(prefix + "stdin read failed: " +
                   (input.error() == platform::FileRefusal::TooLarge ? too_large_text()
                                                                     : input.error().message()));
    }
    if (!is_valid_utf8(input.value())) {
        return err(prefix + "stdin read failed: stream did not contain valid UTF-8");
    }
    std::string body = strip_trailing_line_ends(std::move(input).value());
    if (body.empty()) {
        return err(prefix +
                   "no message body. Provide positional args, --message-file <path>, or pipe on "
                   "stdin.");
    }
    return body;
}

bool is_msys_mangled(std::string_view body) {
    // Leading white space is passed over, so a rewritten path is recognized behind blanks too.
    const auto start = body.find_first_not_of(" \t\n\r\v\f");
    const std::string_view t =
        start == std::string_view::npos ? std::string_view() : body.substr(start);
    if (t.size() < 3) return false;
    const auto is_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (is_letter(t[0]) && t[1] == ':' && t[2] == '/') {
        const std::string_view s = t.substr(3);
        if (s.starts_with("Program Files/Git/")) return true;
        // After the drive, the fragments are compared in lower case and may stand anywhere:
        // "D:/Tools/Claude" leaves "tools/claude", which contains "/claude". The test for the Git
        // folder above is case-sensitive.
        std::string lower(s);
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        for (std::string_view fragment : {"zan-", "/tyx:", "/claude"}) {
            if (lower.find(fragment) != std::string::npos) return true;
        }
    }
    // The closing slash of each root matters: "/c/work" matches "/c/", while a genuine "/clear"
    // does not.
    for (std::string_view root : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"}) {
        if (t.starts_with(root)) return true;
    }
    return false;
}

}  // namespace rook::new_alarm

namespace rook {

namespace {

// Why no listener will fire a reminder stored for `self_id`: its perch is
// not a live agent's (only a live agent's listener fires reminders);
// nothing for a live agent's perch.
std::optional<std::string> not_live_reason(const std::string& self_id) {
    // A perch that was never set up and one whose record cannot be read get different texts, so
    // existence is asked before the record is read.
    if (!perch_info_exists(self_id)) {
        return perch_not_set_up_text(self_id);
    }
    const auto info = read_perch_info(self_id);
    if (!info) return "the record of perch '" + self_id + "' cannot be read";
    if (info->state == PerchState::Live) return std::nullopt;
    return "'" + self_id + "' is a " + std::string(perch_state_name(info->state)) +
           " perch, not a live agent's";
}

}  // namespace

int handle_new_alarm(const cli::NewAlarm& args) {
    using namespace new_alarm;
    if (auto id = validate_agent_id(args.self_id); !id) return refuse(id.error().display());
    // The due time is fixed before the body is read, so slow standard input does not push a
    // relative time later.
    const auto due = parse_time_spec(args.time_spec);
    if (!due) return refuse(due.error());
    const auto body = resolve_body(args.message, args.message_file);
    if (!body) return refuse(body.error());
    // Only the words pass through the shell's path rewriting; a file or
    // standard input reaches the command as written.
    if (holds_text(join(args.message, " ")) && is_msys_mangled(body.value())) {
        return refuse("the message looks like a path the shell rewrote (" + body.value() +
                      "); pass a message that begins with a slash through --message-file or "
                      "standard input");
    }

    const fs::path dir = pulse_dir();
    const fs::path file = pulse_file(args.self_id);
    // Load, append and write must all happen under this one lock. Otherwise an entry another
    // process stores between the load and the write would be lost when the file is replaced.
    platform::DirLock lock(dir, kPulseLockWait);
    if (!lock.locked()) {
        std::fprintf(stderr, "new-alarm: cannot lock %s: %s\n", dir.c_str(),
                     lock.error().message().c_str());
        return 1;
    }
    // A file that cannot be read whole is kept aside, never written over.
    auto loaded = load_for_update(file);
    // No message is needed here, as load_for_update has already warned. Going on would overwrite a
    // file that could not be set aside.
    if (!loaded) return 1;
    auto entries = std::move(loaded->first);
    // Entries are kept in the order they were added, not by time; the code that fires them goes
    // through the whole list.
    entries.push_back(PulseEntry{due.value(), body.value()});
    if (auto written = write_pulse_file(file, entries); !written) {
        std::fprintf(stderr, "new-alarm: %s\n", written.error().c_str());
        return 1;
    }
    // A time already past is due at once: the next turn of the listener.
    const std::string when = format_local_rfc3339(due.value());
    const std::string epoch = "epoch " + std::to_string(due.value());
    const std::string head = "Alarm for " + args.self_id + " due ";
    const std::string line = due.value() <= now_secs()
                                 ? head + "now (" + when + ", " + epoch + ")\n"
                                 : head + when + " (" + epoch + ")\n";
    // The confirmation is written and flushed before the perch is looked at, so it is out ahead of
    // any warning.
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    if (auto reason = not_live_reason(args.self_id)) {
        warn("the reminder for '" + args.self_id + "' is stored, but it fires only while '" +
             args.self_id + "' runs as a live agent: " + *reason +
             "; only a live agent's listener fires reminders: `" +
             rook_command("live start " + args.self_id) + "` makes '" + args.self_id +
             "' one, and `" + rook_command("poll " + args.self_id + " --live") +
             "` is its listener");
    }
    return 0;
}

}  // namespace rook
