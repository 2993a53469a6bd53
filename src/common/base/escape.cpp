#include "common/base/escape.h"

#include <cstdio>

namespace rook {

namespace {

// One pass over the text: each byte either stays or becomes its entity.
// A single pass gives the same result as replacing the ampersand first and
// then the other characters, since no entity holds a character it replaces.
std::string entity_escape(std::string_view text, bool quote, bool line_feed) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quote) {
                    out += "&quot;";
                } else {
                    out += c;
                }
                break;
            case '\n':
                if (line_feed) {
                    out += "<br>";
                } else {
                    out += c;
                }
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string xml_escape(std::string_view text) {
    return entity_escape(text, false, false);
}

std::string event_attr_escape(std::string_view text) {
    return entity_escape(text, true, false);
}

std::string event_body_escape(std::string_view text) {
    return entity_escape(text, true, true);
}

std::string event_attr_unescape(std::string_view text) {
    // One pass, left to right: "&amp;lt;" gives "&lt;" and not "<", as
    // replacing &amp; last would.
    std::string out;
    out.reserve(text.size());
    struct Entity {
        std::string_view name;
        char c;
    };
    static constexpr Entity kEntities[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&amp;", '&'}};
    for (std::size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto& e : kEntities) {
                if (text.substr(i).starts_with(e.name)) {
                    out += e.c;
                    i += e.name.size();
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
                    out += buf;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

}  // namespace rook
