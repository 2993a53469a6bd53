/*
 * Reads, writes and fires the reminders of a pulse file, a JSON array of objects with an epoch and
 * a message. There are two ways to load it: load_for_update, for a caller about to rewrite the
 * file, sets a damaged one aside first, while load_with_mtime takes what it can read.
 * drain_due_locked works on the caller's cache and modification time: it reloads under the
 * directory lock, and drain_due_into_cache then has fire_due spool the due entries and writes the
 * rest back. Every write goes through write_pulse_file, which replaces the file by a rename.
 */
#include "reminders/pulse.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <cstdio>
#include <exception>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "common/base/fatal.h"
#include "common/base/json_text.h"
#include "common/base/trace.h"
#include "common/base/warn.h"
#include "common/home/kept_file.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/spool/spool.h"
#include "platform/dir_lock.h"
#include "platform/file_io.h"
#include "platform/file_text.h"

namespace rook::new_alarm {

namespace fs = std::filesystem;

namespace {

// Local "%Y-%m-%dT%H:%M:%S%:z", before 1970 as well as after. Only an
// instant whose year the calendar cannot hold (billions of years away) is
// written as its plain epoch number.
std::string local_time_text(int64_t epoch) {
    const auto t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    // The cast is checked by comparing back, so an epoch that a narrower time_t would cut short is
    // shown as its number instead of a wrong date.
    if (static_cast<int64_t>(t) != epoch || ::localtime_r(&t, &tm) == nullptr) {
        return std::to_string(epoch);
    }
    return format_local_rfc3339(epoch);
}

void trace_line(const std::string& line) {
    if (trace::enabled()) {
        std::fputs(line.c_str(), stderr);
    }
}

}  // namespace


namespace {

// The entries of a pulse file's text, and how many elements were passed
// over; nothing when the text is no JSON array.
std::optional<std::pair<std::vector<PulseEntry>, std::size_t>> read_entries(std::string_view text) {
    nlohmann::json doc = parse_json_text(text);
    // Text that is no array gives nothing, which differs from an empty array: load_for_update sets
    // the first aside and accepts the second.
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<PulseEntry> entries;
    std::size_t skipped = 0;
    for (const auto& el : doc) {
        if (!el.is_object()) {
            ++skipped;
            continue;
        }
        auto epoch = el.find("epoch");
        auto message = el.find("message");
        if (epoch == el.end() || message == el.end() || !message->is_string()) {
            ++skipped;
            continue;
        }
        // The JSON library's is_number_integer is true for unsigned numbers as well, and its
        // parser stores non-negative integers as unsigned. This branch therefore takes the
        // negative epochs, and ordinary ones go to the next, which checks the upper bound before
        // casting. 9223372036854775808 and 1.5 match neither and are skipped.
        if (epoch->is_number_integer() && !epoch->is_number_unsigned()) {
            entries.push_back(PulseEntry{epoch->get<int64_t>(), message->get<std::string>()});
        } else if (epoch->is_number_unsigned() &&
                   epoch->get<uint64_t>() <=
                       static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            entries.push_back(PulseEntry{static_cast<int64_t>(epoch->get<uint64_t>()),
                                         message->get<std::string>()});
        } else {
            ++skipped;
        }
    }
    return std::pair{std::move(entries), skipped};
}

}  // namespace

// The lenient reading: elements that do not fit are dropped without notice, and text that is no
// array gives an empty list.
std::vector<PulseEntry> parse_pulse_entries(std::string_view text) {
    auto read = read_entries(text);
    return read ? std::move(read->first) : std::vector<PulseEntry>{};
}

// A missing file is an empty list, and a file read whole gives its entries. With damage, the file
// is set aside and the entries still readable are returned: of three elements with one lacking
// "message", two come back. Nothing is returned when setting aside failed, and the caller must
// then not write to the path.
std::optional<std::pair<std::vector<PulseEntry>, std::optional<fs::file_time_type>>>
load_for_update(const fs::path& path) {
    std::optional<fs::file_time_type> mtime;
    std::error_code ec;
    // Taken before the text is read, so a change made in between leaves a file newer than the
    // recorded time and can still be noticed.
    if (auto t = fs::last_write_time(path, ec); !ec) mtime = t;
    const KeptFile file = read_kept_file(path);
    if (file.state == KeptFile::State::Missing) return std::pair{std::vector<PulseEntry>{}, mtime};
    // Stands as the reason when the file exists but could not be read; for a file that was read,
    // it is replaced below by what is wrong with the content.
    std::string why = file.problem;
    std::vector<PulseEntry> entries;
    if (file.state == KeptFile::State::Read) {
        auto read = read_entries(file.text);
        if (read && read->second == 0) return std::pair{std::move(read->first), mtime};
        if (read) entries = std::move(read->first);
        why = read ? "holds " + std::to_string(read->second) +
                         (read->second == 1 ? " entry" : " entries") + " that cannot be read"
                   : std::string("is no JSON array");
    }
    // The file is written again only once it is kept aside.
    const auto kept = set_kept_file_aside(path, file);
    // Warns before looking at the outcome, so the user hears of the damage whether or not the file
    // could be set aside.
    warn(describe_set_aside(path, why, kept));
    if (!kept) return std::nullopt;
    // The time read above belongs to the damaged file, not to this list, so none is returned.
    return std::pair{std::move(entries), std::optional<fs::file_time_type>{}};
}

std::string render_pulse_entries(const std::vector<PulseEntry>& entries) {
    if (entries.empty()) {
        return "[]";
    }
    std::string out = "[\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        out += "  {\n";
        out += "    \"epoch\": " + std::to_string(entries[i].epoch) + ",\n";
        // The replace handler puts U+FFFD in place of bytes that are not UTF-8; with the library's
        // default handler, dump would throw and one bad message would stop the whole file from
        // being written.
        out += "    \"message\": " +
               nlohmann::json(entries[i].message)
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
               "\n";
        // JSON allows no comma after the last element, so only the entries before it get one.
        out += i + 1 < entries.size() ? "  },\n" : "  }\n";
    }
    out += "]";
    return out;
}

// Does not set anything aside or report a problem: a missing or unreadable file is simply an empty
// list. The time is present when the file was found and its time could be read, even if its text
// could not.
std::pair<std::vector<PulseEntry>, std::optional<fs::file_time_type>> load_with_mtime(
    const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec) || ec) {
        return {{}, std::nullopt};
    }
    std::optional<fs::file_time_type> mtime;
    auto t = fs::last_write_time(path, ec);
    if (!ec) {
        mtime = t;
    }
    auto text = read_utf8_file(path);
    if (!text) {
        return {{}, mtime};
    }
    return {parse_pulse_entries(*text), mtime};
}

Status<std::string> write_pulse_file(const fs::path& path, const std::vector<PulseEntry>& entries) {
    fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::string name = path.filename().string();
    // The temporary file sits beside the target because a rename replaces atomically only within
    // one file system. Its name is fixed, "x.json" giving "x.json.tmp", so two writers at once
    // would share it; callers should hold the directory lock.
    fs::path tmp = dir / (name.empty() || !is_valid_utf8(name) ? std::string("new_alarm.json.tmp")
                                                               : name + ".tmp");
    const std::string text = render_pulse_entries(entries);
    // A symbolic link left at the temporary name is refused, never written
    // through.
    if (auto written = platform::write_file_nofollow(tmp, text, platform::WriteMode::Truncate);
        !written) {
        return err("cannot write " + tmp.string() + ": " + written.error().message());
    }
    std::error_code ec;
    // Readers see either the old file or the new one whole. If the write above fails, the old file
    // is still in place untouched.
    fs::rename(tmp, path, ec);
    if (ec) {
        return err("cannot replace " + path.string() + ": " + ec.message());
    }
    // Best effort: push the new file to disk.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // By now the new content is in place under its name, so a failure to open or sync it does not
    // turn the result into an error.
    if (fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return ok_status();
}

void write_back(const fs::path& path, const std::vector<PulseEntry>& entries) {
    (void)write_pulse_file(path, entries);
}

std::optional<int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries) {
    int64_t now = now_secs();
    std::optional<int64_t> best;
    for (const auto& e : entries) {
        // Entries already due are left out, as they are for the drain functions to fire. At now =
        // 100, epochs 90, 160 and 130 give 130; with nothing in the future the result is empty.
        if (e.epoch > now && (!best || e.epoch < *best)) {
            best = e.epoch;
        }
    }
    return best;
}

// Carries both times, since a reminder can fire well after it was due, for instance when no
// listener was running. The fixed opening also means the text is never empty, which fire_due
// relies on.
std::string reminder_text(int64_t due_epoch, int64_t fired_epoch, std::string_view message) {
    return "TIMED PULSE (target=" + local_time_text(due_epoch) +
           "; fired=" + local_time_text(fired_epoch) + "): " + std::string(message);
}

namespace {

// Fires up to `limit` due entries, in order, with one spool transaction;
// the due entries past the limit stay in the result, in their place.
std::pair<std::vector<PulseEntry>, std::size_t> fire_due(const std::vector<PulseEntry>& entries,
                                                         std::string_view self_id,
                                                         std::size_t limit) {
    // One reading of the clock decides for the whole pass, so an entry that falls due during the
    // loop waits for the next one.
    int64_t now = now_secs();
    std::vector<PulseEntry> remaining;
    remaining.reserve(entries.size());
    std::vector<std::string> bodies;
    const std::string self(self_id);
    for (const auto& entry : entries) {
        // With a limit of 2 and the due entries A, B and C before a future D, A and B fire while C
        // and D remain in that order.
        if (entry.epoch > now || bodies.size() >= limit) {
            remaining.push_back(entry);
            continue;
        }
        try {
            std::string due = local_time_text(entry.epoch);
            trace_line("[FIRE] epoch=" + std::to_string(entry.epoch) + " target=" + due +
                       " message=" + entry.message + "\n");
            bodies.push_back(reminder_text(entry.epoch, now_secs(), entry.message));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[FIRE-PANIC] %s: %s\n", self.c_str(), e.what());
            bodies.emplace_back();  // counted as fired, never spooled
        }
    }
    std::vector<std::string> spoolable;
    spoolable.reserve(bodies.size());
    for (auto& body : bodies) {
        // An empty body marks an entry whose text could not be built. Moving the others out leaves
        // the size of bodies unchanged, so it still serves as the fired count at the end.
        if (!body.empty()) spoolable.push_back(std::move(body));
    }
    try {
        auto spooled = spool_messages(self, self, spoolable, rookery_dir());
        // All bodies go out in one call with one outcome, yet a line is written for each, so the
        // output shows how many messages it covered.
        for (std::size_t i = 0; i < spoolable.size(); ++i) {
            if (spooled) {
                trace_line("[FIRE] spooled to " + self + "\n");
            } else {
                std::fprintf(stderr, "[FIRE-ERROR] spool write failed for %s: %s\n",
                             self.c_str(), spooled.error().c_str());
            }
        }
    } catch (const std::exception& e) {
        for (std::size_t i = 0; i < spoolable.size(); ++i) {
            std::fprintf(stderr, "[FIRE-PANIC] %s: %s\n", self.c_str(), e.what());
        }
    } catch (...) {
        for (std::size_t i = 0; i < spoolable.size(); ++i) {
            std::fprintf(stderr, "[FIRE-PANIC] %s: unknown failure\n", self.c_str());
        }
    }
    return {std::move(remaining), bodies.size()};
}

}  // namespace

std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(
    const std::vector<PulseEntry>& entries, std::string_view self_id) {
    // A limit equal to the number of entries can never hold one back. The file is not touched
    // here; storing the remaining entries is up to the caller.
    return fire_due(entries, self_id, entries.size());
}

void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view self_id,
                          const fs::path& path, std::size_t limit) {
    trace_line("[DRAIN-DEBUG] called with " + std::to_string(cache.size()) + " entries\n");
    if (cache.empty()) {
        trace_line("[DRAIN-DEBUG] cache empty, returning early\n");
        return;
    }
    int64_t now = now_secs();
    // The list of entries is built only when tracing is on, because it copies every message.
    if (trace::enabled()) {
        std::ostringstream pairs;
        pairs << "[";
        for (std::size_t i = 0; i < cache.size(); ++i) {
            pairs << (i ? ", " : "") << "(" << cache[i].epoch << ", \"" << cache[i].message
                  << "\")";
        }
        pairs << "]";
        trace_line("[DRAIN-DEBUG] now_secs()=" + std::to_string(now) + ", entries: " + pairs.str() +
                   "\n");
    }
    auto [remaining, fired] = fire_due(cache, self_id, limit);
    trace_line("[DRAIN-DEBUG] fired=" + std::to_string(fired) +
               ", remaining=" + std::to_string(remaining.size()) + "\n");
    // When nothing fired, neither cache nor file changes, which spares a rewrite and keeps the
    // file's modification time.
    if (fired > 0) {
        cache = std::move(remaining);
        write_back(path, cache);
    }
}

bool drain_due_locked(std::vector<PulseEntry>& cache, std::optional<fs::file_time_type>& mtime,
                      std::string_view self_id, const fs::path& path, std::size_t limit) {
    const int64_t now = now_secs();
    // A cheap look at the cache first, so a call with nothing due takes no lock and reads no file.
    const bool any_due = std::any_of(cache.begin(), cache.end(),
                                     [now](const PulseEntry& e) { return e.epoch <= now; });
    if (!any_due) {
        return false;
    }
    platform::DirLock lock(path.has_parent_path() ? path.parent_path() : fs::path("."),
                           kPulseLockWait);
    if (lock.locked()) {
        // Under the lock the file is the truth: an entry added since the
        // cache was loaded must survive this write-back.
        auto [entries, loaded_mtime] = load_with_mtime(path);
        cache = std::move(entries);
        mtime = loaded_mtime;
    }
    // Counted after the reload, so the comparison below sees only what this call fired. If the
    // cache held 2 entries, the file holds 3 and one fires, it compares 3 with 2 and returns true.
    const std::size_t before = cache.size();
    drain_due_into_cache(cache, self_id, path, limit);
    if (cache.size() == before) {
        // False means nothing fired, not that the cache is unchanged: the reload may have replaced
        // both it and the time, for example after another process had fired the entry.
        return false;
    }
    std::error_code ec;
    // The write-back gave the file a new time; recording it keeps a caller that compares times
    // from taking this write for someone else's change. If it cannot be read, the time is cleared
    // rather than left stale.
    auto t = fs::last_write_time(path, ec);
    mtime = ec ? std::nullopt : std::optional<fs::file_time_type>(t);
    return true;
}

}  // namespace rook::new_alarm
