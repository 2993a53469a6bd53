#pragma once
// The pulse file of a live Self (pulses/<self id>.json): its one-shot timed
// reminders, and the firing of due reminders into the Self's own spool that
// the Self's listener runs on every turn of its loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook::new_alarm {

struct PulseEntry {
    int64_t epoch = 0;  // due time, UNIX seconds
    std::string message;

    bool operator==(const PulseEntry&) const = default;
};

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
// rename, then a best-effort flush); the text of the first failure, the
// previous file untouched when the rename did not happen.
Status<std::string> write_pulse_file(const std::filesystem::path& path,
                                     const std::vector<PulseEntry>& entries);

// load_with_mtime for a writer of the file (the Self's listener, new-alarm):
// a file that cannot be read whole, or holds an entry the reader passes
// over, is first set aside (kept beside it, with one warning line), so that
// no reminder is lost by the next write; its readable entries are given.
// Nothing when such a file could not be moved: it is then not to be
// written over.
std::optional<std::pair<std::vector<PulseEntry>, std::optional<std::filesystem::file_time_type>>>
load_for_update(const std::filesystem::path& path);

// write_pulse_file, silent on failure.
void write_back(const std::filesystem::path& path, const std::vector<PulseEntry>& entries);

// The smallest epoch strictly after now, if any.
std::optional<int64_t> next_pulse_epoch(const std::vector<PulseEntry>& entries);

// The reminder text written into the spool.
std::string reminder_text(int64_t due_epoch, int64_t fired_epoch, std::string_view message);

// Fires every due entry into the Self's own spool (sender and target the
// Self) and returns the entries still ahead with the number fired.
std::pair<std::vector<PulseEntry>, std::size_t> fire_expired_inline(
    const std::vector<PulseEntry>& entries, std::string_view self_id);

// Fires the cache's due entries (at most `limit` of them, the first ones);
// when any fired, the cache keeps the rest and the file is rewritten with
// them.
void drain_due_into_cache(std::vector<PulseEntry>& cache, std::string_view self_id,
                          const std::filesystem::path& path,
                          std::size_t limit = static_cast<std::size_t>(-1));

// Writers of a pulse file (new-alarm's load-add-write, the listener's
// reload-fire-write-back) hold the lock of the pulses directory around the
// whole read-modify-write, so neither replaces the other's entries.
inline constexpr std::chrono::milliseconds kPulseLockWait{10000};

// The listener's drain: when the cache holds a due entry, takes the lock of
// the file's directory, loads the file again (keeping entries another
// process added since the cache was loaded), fires its due entries and
// writes the rest back, all under the lock. The cache and `mtime` then
// follow the file. True when anything fired. A lock that cannot be had
// (directory gone, wait run out) leaves the drain to the cache alone, as
// without the lock.
// At most `limit` due entries fire per call, so a caller with many due
// can answer others between calls.
bool drain_due_locked(std::vector<PulseEntry>& cache,
                      std::optional<std::filesystem::file_time_type>& mtime,
                      std::string_view self_id, const std::filesystem::path& path,
                      std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace rook::new_alarm
