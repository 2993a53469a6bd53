#include "messaging/handed_over.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The messages of a file's text; false when it does not parse.
bool parse_messages(const std::string& text, std::vector<std::string>& out) {
    const json doc = json::parse(text, nullptr, false);
    if (!doc.is_object()) return false;
    auto list = doc.find("messages");
    if (list == doc.end() || !list->is_array()) return false;
    for (const json& m : *list) {
        if (!m.is_string()) return false;
        out.push_back(m.get<std::string>());
    }
    return true;
}

}  // namespace

fs::path handed_over_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / "handed-over.json";
}

Status<std::string> keep_handed_over(std::string_view psyche_id, std::string_view message) {
    const fs::path path = handed_over_path(psyche_id);
    // A message left by an earlier poll that its wrapper never took stays
    // first (a file that does not parse is set aside).
    std::vector<std::string> messages = read_handed_over(psyche_id, nullptr);
    messages.emplace_back(message);
    const json doc = {{"messages", messages}};
    if (auto w = atomic_write_string(
            path, doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
        !w) {
        return err("cannot write " + path.string() + ": " + w.error().message());
    }
    return ok_status();
}

std::vector<std::string> read_handed_over(std::string_view psyche_id, std::string* problem) {
    const fs::path path = handed_over_path(psyche_id);
    std::vector<std::string> messages;
    const auto text = read_utf8_file(path);
    if (!text) return messages;
    if (!parse_messages(*text, messages)) {
        messages.clear();
        std::error_code ec;
        fs::rename(path, fs::path(path.string() + ".bad"), ec);
        if (problem) *problem = "handed-over.json did not parse; set aside as handed-over.json.bad";
    }
    return messages;
}

void clear_handed_over(std::string_view psyche_id) {
    std::error_code ec;
    fs::remove(handed_over_path(psyche_id), ec);
}

}  // namespace rook
