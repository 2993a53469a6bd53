/*
 * Escapes text and turns it back, each function building a new string from its input and keeping
 * no state between calls. The three entity escapes share one routine and differ only in how it
 * treats the quotation mark and the line feed. The two unescapers read left to right and don't
 * look again at what they have written, so one call removes one level of escaping. What they don't
 * recognise is copied unchanged rather than refused.
 */
#include "common/base/escape.h"

#include <cstdio>

namespace rook {

namespace {

// One pass over the text: each byte either stays or becomes its entity.
// A single pass gives the same result as replacing the ampersand first and
// then the other characters, since no entity holds a character it replaces.
std::string entity_escape(std::string_view text, bool quote, bool line_feed) {
    std::string out;
    // An eighth more leaves room for some entities; a text with many of them makes the string
    // grow.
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

// A "<br>" stays as it is, so this does not fully undo event_body_escape. An ampersand that begins
// none of the four names is copied.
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
    // The loop has no step of its own: a match skips the whole entity, anything else one byte.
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
    auto escape_code = [&out](unsigned code) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "\\u{%x}", code);
        out += buf;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Where char is signed, bytes from 0x80 up are negative and would pass the test for codes
        // below 0x20.
        const auto u = static_cast<unsigned char>(c);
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    escape_code(u);
                } else if (u == 0xc2 && i + 1 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                           static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
                    // C1 control characters U+0080..U+009F.
                    escape_code(static_cast<unsigned char>(text[i + 1]));
                    // Steps over the second byte; the loop's own step covers the first.
                    ++i;
                } else if (u == 0xe2 && i + 2 < text.size() &&
                           static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(text[i + 2]) == 0xa8 ||
                            static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
                    // The line and paragraph separators U+2028, U+2029.
                    escape_code(0x2000u + (static_cast<unsigned char>(text[i + 2]) - 0x80u));
                    // For 0xe2 0x80 0xa8 the code was 0x2000 + 0x28 = 0x2028; the two bytes after
                    // the first are used up.
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out + "\"";
}

std::string control_refs_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = text.find("&#", i);
        if (at == std::string_view::npos) break;
        out.append(text.substr(i, at - i));
        std::size_t j = at + 2;
        unsigned code = 0;
        // At most three digits are read, so the code stays below 1000 and "&#0010;" is left as
        // text.
        while (j < text.size() && j < at + 5 && text[j] >= '0' && text[j] <= '9') {
            code = code * 10 + static_cast<unsigned>(text[j] - '0');
            ++j;
        }
        // With no digits the code is still 0 and counts as a control here; the next test refuses
        // it by asking for a digit.
        const bool control = (code < 0x20 && code != '\t') || (code >= 0x7F && code <= 0x9F);
        if (j > at + 2 && j < text.size() && text[j] == ';' && control) {
            if (code < 0x80) {
                out += static_cast<char>(code);
            } else {
                // In UTF-8 these codes are 0xC2 followed by the code itself: "&#133;" gives 0xC2
                // 0x85.
                out += static_cast<char>(0xC2);
                out += static_cast<char>(code);
            }
            i = j + 1;
        } else {
            // Only these two characters are passed, so a reference right behind is still found:
            // "&#&#10;" keeps the first "&#" and decodes the rest.
            out += "&#";
            i = at + 2;
        }
    }
    out.append(text.substr(std::min(i, text.size())));
    return out;
}

}  // namespace rook
