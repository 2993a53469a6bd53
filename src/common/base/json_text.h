#pragma once
// Parsing a whole text as JSON with the generic value. The JSON library's
// reader takes a NUL byte for the end of its input, so that "{}\0x" would
// read as "{}" and whatever follows the NUL would be lost on the next
// write: a text is read whole, and a NUL byte anywhere makes it malformed
// (inside a string it would have to be escaped anyway).

#include <nlohmann/json.hpp>
#include <string_view>

namespace rook {

inline bool holds_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// Whether the whole text is one JSON value that the JSON library's reader
// takes (parse_json_text would not discard it), found without building any
// value: valid UTF-8 throughout, a byte-order mark allowed in front, only
// white space around the value, no NUL byte. For a large text (a hook's
// tool input carrying a whole file) this costs a few instructions a byte
// where the library's reader costs dozens.
bool is_json_text(std::string_view text);

// What is_json_text finds, and on the way (at the cost of a look at the
// name of each member of the top-level object) whether the value is an
// object with a member named `key`, the name written as it is (no escape
// in it), whose value is not null.
struct JsonTextMember {
    bool json = false;    // is_json_text(text)
    bool member = false;  // only for JSON text
};
JsonTextMember json_text_member(std::string_view text, std::string_view key);

// The value of the whole text, or a discarded value when it is not one JSON
// value (with only white space around it) or holds a NUL byte.
template <class Json = nlohmann::json>
Json parse_json_text(std::string_view text,
                     typename Json::parser_callback_t callback = nullptr) {
    if (holds_nul(text)) return Json(Json::value_t::discarded);
    return Json::parse(text.begin(), text.end(), std::move(callback), /*allow_exceptions=*/false);
}

}  // namespace rook
