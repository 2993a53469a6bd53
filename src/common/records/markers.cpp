#include "common/records/markers.h"

#include <nlohmann/json.hpp>
#include <optional>

#include "common/base/join.h"
#include "common/base/text.h"

namespace rook {

namespace {

using nlohmann::json;

std::optional<json> parse_json(std::string_view text) {
    json value = json::parse(text, nullptr, false);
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
    std::vector<Marker> markers;
    std::size_t pos = 0;
    while (pos < reply.size()) {
        const std::size_t open = reply.find("[[", pos);
        if (open == std::string_view::npos) break;
        std::size_t type_end = open + 2;
        while (type_end < reply.size() && is_type_char(reply[type_end])) ++type_end;
        if (type_end == open + 2 || reply.substr(type_end, 2) != "]]") {
            pos = open + 1;
            continue;
        }
        const std::string_view type = reply.substr(open + 2, type_end - open - 2);
        const std::size_t content_start = type_end + 2;
        std::string closing = "[[/";
        closing += type;
        closing += "]]";
        const std::size_t close = reply.find(closing, content_start);
        if (close == std::string_view::npos) {
            pos = content_start;  // unclosed: ignored, later markers still count
            continue;
        }
        markers.push_back(Marker{
            std::string(type),
            std::string(strip_tag_line_breaks(reply.substr(content_start, close - content_start)))});
        pos = close + closing.size();
    }
    return markers;
}

}  // namespace rook
