#pragma once
// The pulse file of a live Self (pulses/<self id>.json): its one-shot timed
// reminders, and the firing of due reminders into the Self's own spool that
// the Self's listener runs on every turn of its loop.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rook::new_alarm {

struct PulseEntry {
    int64_t epoch = 0;  // due time, UNIX seconds
    std::string message;

    bool operator==(const PulseEntry&) const = default;
};

// Current UNIX seconds; stops the program with "System clock before UNIX
// epoch" when the clock reads before 1970.
int64_t now_secs();

// The file's valid entries in file order and its modification time; a
// missing file gives no entries and no time, an unreadable or malformed one
// no entries.
std::pair<std::vector<PulseEntry>, std::optional<std::filesystem::file_time_type>> load_with_mtime(
    const std::filesystem::path& path);

// Parses pulse file text; anything but a JSON array gives no entries, and
// elements of the wrong shape are dropped.
std::vector<PulseEntry> parse_pulse_entries(std::string_view text);

// "[]" for no entries, else the two-blank pretty array.
std::string render_pulse_entries(const std::vector<PulseEntry>& entries);

// Replaces the file atomically (temporary sibling "<name>.tmp", then
// rename); silent on failure.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// The smallest epoch strictly after now, if any.
std::optional<int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// The reminder text written into the spool.
std::string reminder_text(int64_t due_epoch, int64_t fired_epoch, std::string_view message);

// Fires every due entry into the Self's own spool (sender and target the
// Self) and returns the entries still ahead with the number fired.
std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(
    const std::vector<PulseEntry>& entries, std::string_view self_id);

// Fires the cache's due entries; when any fired, the cache keeps the rest
// and the file is rewritten with them.
void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& path);

}  // namespace rook::new_alarm
