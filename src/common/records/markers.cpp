#include "common/records/markers.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "common/base/json_text.h"
#include "common/base/join.h"
#include "common/base/text.h"

namespace rook {

namespace {

using nlohmann::json;

std::optional<json> parse_json(std::string_view text) {
    json value = parse_json_text(text);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<std::string> string_member(const json& value, const char* name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool is_type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// One line break (LF or CR LF) at the start and at the end of a content.
std::string_view strip_tag_line_breaks(std::string_view content) {
    if (content.starts_with("\r\n")) {
        content.remove_prefix(2);
    } else if (content.starts_with('\n')) {
        content.remove_prefix(1);
    }
    if (content.ends_with("\r\n")) {
        content.remove_suffix(2);
    } else if (content.ends_with('\n')) {
        content.remove_suffix(1);
    }
    return content;
}

}  // namespace

std::string extract_result_text(std::string_view output) {
    const std::string_view trimmed = text::trim(output);
    if (trimmed.empty()) return {};
    if (auto whole = parse_json(trimmed)) {
        if (auto result = string_member(*whole, "result")) return *result;
    }

    std::vector<std::string> texts;
    std::optional<std::string> last_result;
    bool any_parsed = false;
    for (std::string_view line : text::split_lines(trimmed)) {
        line = text::trim(line);
        if (line.empty()) continue;
        auto value = parse_json(line);
        if (!value) continue;
        any_parsed = true;
        if (!value->is_object()) continue;
        if (string_member(*value, "type") == std::optional<std::string>("assistant")) {
            const json::json_pointer content_ptr("/message/content");
            if (value->contains(content_ptr) && value->at(content_ptr).is_array()) {
                for (const json& block : value->at(content_ptr)) {
                    if (string_member(block, "type") != std::optional<std::string>("text")) continue;
                    if (auto text = string_member(block, "text")) texts.push_back(*text);
                }
            }
        }
        if (auto result = string_member(*value, "result")) last_result = *result;
    }

    if (!any_parsed) return std::string(trimmed);
    if (!texts.empty()) return join(texts, "\n");
    if (last_result) return *last_result;
    return std::string(trimmed);
}

std::vector<Marker> parse_markers(std::string_view reply) {
    // One pass over the reply collects every tag; the openers are then taken
    // in order, each matched with the first closing tag of its type after
    // it. The closing tags of a type are consumed front to back, so the whole
    // parse stays linear however many openers go unclosed.
    struct Opener {
        std::size_t at;             // position of "[["
        std::size_t content_start;  // just after "]]"
        std::string_view type;
    };
    std::vector<Opener> openers;
    std::unordered_map<std::string_view, std::vector<std::size_t>> closers;  // type -> "[[/" positions
    for (std::size_t i = 0; i + 1 < reply.size(); ++i) {
        if (reply[i] != '[' || reply[i + 1] != '[') continue;
        const bool closing = i + 2 < reply.size() && reply[i + 2] == '/';
        const std::size_t type_start = i + (closing ? 3 : 2);
        std::size_t type_end = type_start;
        while (type_end < reply.size() && is_type_char(reply[type_end])) ++type_end;
        if (type_end == type_start || reply.substr(type_end, 2) != "]]") continue;
        const std::string_view type = reply.substr(type_start, type_end - type_start);
        if (closing) {
            closers[type].push_back(i);
        } else {
            openers.push_back(Opener{i, type_end + 2, type});
        }
    }

    std::unordered_map<std::string_view, std::size_t> next_closer;  // type -> index into closers
    std::vector<Marker> markers;
    std::size_t pos = 0;  // text before this belongs to an earlier marker
    for (const Opener& open : openers) {
        if (open.at < pos) continue;  // an opening tag inside a content is content
        auto found = closers.find(open.type);
        if (found == closers.end()) continue;  // unclosed: ignored
        const std::vector<std::size_t>& list = found->second;
        std::size_t& k = next_closer[open.type];
        while (k < list.size() && list[k] < open.content_start) ++k;
        if (k == list.size()) continue;  // unclosed: ignored, later markers still count
        const std::size_t close = list[k];
        markers.push_back(Marker{std::string(open.type),
                                 std::string(strip_tag_line_breaks(
                                     reply.substr(open.content_start, close - open.content_start)))});
        pos = close + 3 + open.type.size() + 2;
    }
    return markers;
}

}  // namespace rook
