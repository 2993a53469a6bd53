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

bool write_list(const fs::path& perch_dir, const std::vector<int64_t>& ids) {
    const fs::path file = perch_dir / SHOWN_CUT_FILE;
    if (ids.empty()) {
        std::error_code ec;
        fs::remove(file, ec);
        return !ec;
    }
    std::string text;
    for (int64_t id : ids) text += std::to_string(id) + "\n";
    return static_cast<bool>(atomic_write_string(file, text));
}

}  // namespace

std::vector<int64_t> read_shown_cut(const fs::path& perch_dir) {
    std::vector<int64_t> ids;
    const auto text = read_utf8_file(perch_dir / SHOWN_CUT_FILE);
    if (!text) return ids;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        int64_t id = 0;
        const auto [ptr, ec] = std::from_chars(line.data(), line.data() + line.size(), id);
        if (ec == std::errc() && ptr == line.data() + line.size() && id > 0) ids.push_back(id);
    }
    return ids;
}

bool add_shown_cut(const fs::path& perch_dir, int64_t id, const std::vector<int64_t>& delivered) {
    auto ids = read_shown_cut(perch_dir);
    const auto before = ids.size();
    std::erase_if(ids, [&](int64_t listed) {
        return std::find(delivered.begin(), delivered.end(), listed) != delivered.end();
    });
    const bool listed = std::find(ids.begin(), ids.end(), id) != ids.end();
    if (listed && ids.size() == before) return true;
    if (!listed) ids.push_back(id);
    return write_list(perch_dir, ids);
}

void forget_shown_cut(const fs::path& perch_dir, const std::vector<int64_t>& listed,
                      const std::vector<int64_t>& handed) {
    const auto was_handed = [&](int64_t id) {
        return std::find(handed.begin(), handed.end(), id) != handed.end();
    };
    if (std::none_of(listed.begin(), listed.end(), was_handed)) return;
    // Read again: the list passed in was read before the claim.
    auto now = read_shown_cut(perch_dir);
    std::erase_if(now, was_handed);
    (void)write_list(perch_dir, now);
}

}  // namespace rook
