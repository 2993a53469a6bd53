/*
 * Writes perch records and, after each successful write, grows a small file by a byte, whose stamp
 * is then hashed into a mark. The last two functions put that mark and a time in front of a kept
 * answer and check them later, so the answer is used only while the mark matches and the time is
 * recent.
 */
#include "common/home/record_changes.h"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "platform/file_io.h"
#include "platform/file_stamp.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr const char* kChangesName = ".records-changed";
// Past this size the file is started again.
constexpr std::uint64_t kChangesLimit = 64 * 1024;
constexpr std::int64_t kKeptAnswerSecs = 60;
constexpr char kTimeSeparator = '@';

std::int64_t kept_answer_secs() {
    if (const char* text = std::getenv("ROOK_TEST_KEPT_ANSWER_SECS"); text != nullptr) {
        char* end = nullptr;
        const long long secs = std::strtoll(text, &end, 10);
        // Only a whole number of zero or more replaces the default; "5x" does not. Zero makes each
        // answer lapse at once.
        if (end != text && *end == '\0' && secs >= 0) return secs;
    }
    return kKeptAnswerSecs;
}

// The order of the calls is part of the result, so reordering them changes the mark.
void mix(std::uint64_t& h, std::uint64_t word) {
    h ^= word;
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 32;
}

}  // namespace

void note_record_change(const fs::path& rookery) {
    const fs::path path = rookery / kChangesName;
    // Replaced rather than cut: a cut file could come back to a size a
    // reader remembers.
    if (auto stamp = platform::file_stamp(path); stamp && stamp->size >= kChangesLimit) {
        (void)atomic_write_string(path, ".");
        return;
    }
    auto opened = platform::open_for_write_nofollow(path, platform::WriteMode::Append, 0600);
    if (!opened) return;
    (void)platform::write_all(opened.value().get(), ".");
}

Status<std::error_code> write_perch_record(std::string_view perch_id, std::string_view text) {
    auto written = atomic_write_string(info_file(perch_id), text);
    if (written) note_record_change(rookery_dir());
    return written;
}

std::string record_changes_mark(int rookery_fd) {
    const auto dir = platform::file_stamp_at(rookery_fd, ".");
    // An empty mark is refused by after_fresh_mark, so no kept answer is used under it.
    if (!dir) return {};
    std::uint64_t h = 0x243f6a8885a308d3ULL;
    const auto changes = platform::file_stamp_at(rookery_fd, kChangesName);
    mix(h, changes ? changes->inode : 0);
    mix(h, changes ? changes->size : 0);
    mix(h, changes ? static_cast<std::uint64_t>(changes->mtime_ns) : 0);
    mix(h, changes ? static_cast<std::uint64_t>(changes->ctime_ns) : 0);
    // Of the directory, only what perch directories coming and going move:
    // the files kept beside them (the session cache, listener notes) are
    // written all the time.
    mix(h, dir->inode);
    mix(h, dir->links);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return hex;
}

std::string format_kept_mark(std::string_view mark, std::int64_t taken) {
    std::string text(mark);
    text += kTimeSeparator;
    text += std::to_string(taken);
    return text;
}

std::optional<std::string_view> after_fresh_mark(std::string_view text, std::string_view mark,
                                                 std::int64_t now) {
    if (mark.empty() || !text.starts_with(mark)) return std::nullopt;
    text.remove_prefix(mark.size());
    // The digit is tested here because from_chars would also accept a minus sign.
    if (text.size() < 2 || text[0] != kTimeSeparator || text[1] < '0' || text[1] > '9') {
        return std::nullopt;
    }
    std::int64_t taken = 0;
    const auto [stop, ec] = std::from_chars(text.data() + 1, text.data() + text.size(), taken);
    // A time ahead of `now` is refused, so a clock set back cannot prolong an answer. With the
    // limit at 60, an answer taken at 100 holds at 159 and has lapsed at 160.
    if (ec != std::errc() || now < taken || now - taken >= kept_answer_secs()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(stop - text.data()));
    return text;
}

}  // namespace rook
