/*
 * Reads and edits the small id list a perch keeps on disk. Each change follows the same path:
 * read_shown_cut parses the file into a vector, the vector is edited in memory, and write_list
 * puts the whole result back or removes the file. No lock is taken here, so a caller must already
 * hold the one that orders the writers, or a change made between the read and the write would be
 * lost.
 */
#include "hooks/shown_cut.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <system_error>

#include "common/home/atomic_write.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// Writes the list, or removes the file when it is empty; the error of a
// failed write, none when it succeeded.
std::optional<std::error_code> write_list(const fs::path& perch_dir,
                                          const std::vector<int64_t>& ids) {
    const fs::path file = perch_dir / SHOWN_CUT_FILE;
    if (ids.empty()) {
        // Removing a file that is already missing sets no error, so writing an empty list twice
        // succeeds both times.
        std::error_code ec;
        fs::remove(file, ec);
        return ec ? std::optional(ec) : std::nullopt;
    }
    std::string text;
    for (int64_t id : ids) text += std::to_string(id) + "\n";
    auto written = atomic_write_string(file, text);
    return written ? std::nullopt : std::optional(written.error());
}

}  // namespace

std::vector<int64_t> read_shown_cut(const fs::path& perch_dir) {
    std::vector<int64_t> ids;
    const auto text = read_utf8_file(perch_dir / SHOWN_CUT_FILE);
    if (!text) return ids;
    std::string_view rest = *text;
    while (!rest.empty()) {
        // The last line may lack its line feed: find then gives npos, and the minimum turns that
        // into the rest of the text. For "12\n15" the first end is 2 and leaves "15"; the second
        // is 2 again and leaves nothing, because the removal below is clamped too.
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        int64_t id = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        // A line counts only when the number fills it and is above zero. "12x", "-3", "0", an
        // empty line and a value too large for int64_t are passed over, and the other lines still
        // count.
        if (ec == std::errc() && ptr == line.data() + line.size() && id > 0) ids.push_back(id);
    }
    return ids;
}

bool add_shown_cut(const fs::path& perch_dir, int64_t id, const std::vector<int64_t>& delivered) {
    auto ids = read_shown_cut(perch_dir);
    const auto before = ids.size();
    // Delivered ids go before `id` is looked up, so an `id` that is also in `delivered` is put
    // back at the end. With 4 and 7 listed, `delivered` 4 and `id` 9, the list becomes 7 and 9.
    std::erase_if(ids, [&](int64_t listed) {
        return std::find(delivered.begin(), delivered.end(), listed) != delivered.end();
    });
    const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
    // Nothing was dropped and the id is there already, so the file is left untouched.
    if (listed && ids.size() == before) return true;
    if (!listed) ids.push_back(id);
    return !write_list(perch_dir, ids).has_value();
}

void forget_shown_cut(const fs::path& perch_dir, const std::vector<int64_t>& listed,
                      const std::vector<int64_t>& handed) {
    const auto was_handed = [&](int64_t id) {
        return std::find(handed.begin(), handed.end(), id) != handed.end();
    };
    // The caller's older list only decides whether the file needs touching at all; the ids to keep
    // come from the fresh read below.
    if (std::none_of(listed.begin(), listed.end(), was_handed)) return;
    // Read again: the list passed in was read before the claim.
    auto now = read_shown_cut(perch_dir);
    std::erase_if(now, was_handed);
    (void)write_list(perch_dir, now);
}

StruckShownCut strike_shown_cut_above(const fs::path& perch_dir, std::optional<int64_t> highest) {
    StruckShownCut struck;
    const fs::path file = perch_dir / SHOWN_CUT_FILE;
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and can be removed.
    if (!fs::exists(fs::symlink_status(file, ec))) return struck;
    auto ids = read_shown_cut(perch_dir);
    std::erase_if(ids, [&](int64_t id) {
        // With `highest` 20, the ids 18 and 20 stay and 21 is struck. Without it, every id read is
        // reported as struck.
        if (highest && id <= *highest) return false;
        struck.ids.push_back(id);
        return true;
    });
    if (highest && struck.ids.empty()) return struck;
    // Without a highest id the file goes whole, whatever it holds.
    if (!highest) ids.clear();
    // On a failed write `ids` still names what was to be struck, so a caller has to look at
    // `error` before taking them as gone.
    if (auto failed = write_list(perch_dir, ids)) {
        struck.error = failed->message();
        return struck;
    }
    struck.emptied = ids.empty();
    return struck;
}

}  // namespace rook
