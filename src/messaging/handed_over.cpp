/*
 * Keeps a list of messages as one JSON object in a file in the Psyche's perch. Recording reads the
 * whole list, appends to it and replaces the file, while clearing removes it. All reading goes
 * through read_handed_over_if_usable, which separates an empty list from a file that must not be
 * overwritten.
 */
#include "messaging/handed_over.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/base/warn.h"
#include "common/home/atomic_write.h"
#include "common/home/kept_file.h"
#include "common/home/paths.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;
using nlohmann::json;

std::optional<std::vector<std::string>> parse_handed_over(std::string_view text) {
    const json doc = parse_json_text(text);
    if (!doc.is_object()) return std::nullopt;
    auto list = doc.find("messages");
    if (list == doc.end() || !list->is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const json& m : *list) {
        // One entry that is not a string rejects the whole text: {"messages":["a",1]} gives
        // nothing rather than "a", so the file is treated as unusable instead of being partly
        // read.
        if (!m.is_string()) return std::nullopt;
        out.push_back(m.get<std::string>());
    }
    return out;
}

std::string render_handed_over(const std::vector<std::string>& messages) {
    const json doc = {{"messages", messages}};
    // With the replace handler, bytes that are not UTF-8 become U+FFFD; the default handler would
    // throw.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

fs::path handed_over_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / "handed-over.json";
}

Status<std::string> record_handed_over(std::string_view psyche_id, std::string_view message) {
    const fs::path path = handed_over_path(psyche_id);
    // A message left by an earlier poll that its wrapper never took stays
    // first; a file that cannot be used is set aside first, and one that
    // cannot be moved is never written over.
    std::string problem;
    auto messages = read_handed_over_if_usable(psyche_id, &problem);
    if (!messages) return err(problem);
    // A list together with a problem means the old file was set aside: warn and start from an
    // empty list.
    if (!problem.empty()) warn(problem);
    messages->emplace_back(message);
    if (auto w = atomic_write_string(path, render_handed_over(*messages)); !w) {
        return err("cannot write " + path.string() + ": " + w.error().message());
    }
    return ok_status();
}

std::optional<std::vector<std::string>> read_handed_over_if_usable(std::string_view psyche_id,
                                                              std::string* problem) {
    const fs::path path = handed_over_path(psyche_id);
    // Read at any size: the file holds what the poll printed.
    auto loaded =
        load_kept_file<std::vector<std::string>>(path, platform::kNoSizeLimit, parse_handed_over);
    // Overwritten on every call, so an empty text afterwards means there was no problem. The
    // pointer may be null.
    if (problem) *problem = std::move(loaded.problem);
    if (loaded.left_in_place) return std::nullopt;
    return std::move(loaded.value).value_or(std::vector<std::string>{});
}

// Only for callers that do not write the file afterwards, since an empty result may hide one left
// in place.
std::vector<std::string> read_handed_over(std::string_view psyche_id, std::string* problem) {
    return read_handed_over_if_usable(psyche_id, problem).value_or(std::vector<std::string>{});
}

void clear_handed_over(std::string_view psyche_id) {
    std::error_code ec;
    // A missing file is no error, and a failed removal is ignored: the messages then stay and are
    // read again.
    fs::remove(handed_over_path(psyche_id), ec);
}

}  // namespace rook
