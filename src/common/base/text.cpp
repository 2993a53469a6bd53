/*
 * Walks byte strings one UTF-8 character at a time to clean, trim, cut and count them. The
 * character-wise functions rest on decode_at, which gives a length of at least 1 even when it
 * fails, so that loops advancing by that length end. Trimming from the back goes through
 * decode_before, which looks for a character's first byte and hands it to decode_at. Line
 * splitting searches for plain bytes, since an ASCII byte cannot occur inside a multi-byte
 * character. The views returned point into the caller's text, which must outlive them.
 */
#include "common/base/text.h"

#include <limits>

namespace rook::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Decodes one character at `pos`. On success returns its code point and
// sets `len`; on failure returns nothing and sets `len` to the length of the
// maximal invalid subpart (at least 1).
std::optional<char32_t> decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
    // `pos` must lie inside `s`; the loops below check this before each call.
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        len = 1;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // Bounds for the second byte only. E0 and F0 raise the lower one to keep out overlong forms,
    // ED lowers the upper one to keep out surrogates, and F4 does so to stop at U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        len = 1;
        return std::nullopt;
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) break;
        const auto b = static_cast<unsigned char>(s[pos + i]);
        const unsigned char min = (i == 1) ? lo : 0x80;
        const unsigned char max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) break;
        // Each further byte adds six bits: E2 80 A6 gives 0x2, then 0x80, then 0x2026.
        cp = (cp << 6) | (b & 0x3F);
    }
    // The byte that failed is not counted, so it is decoded afresh next time: for E2 80 41 `len`
    // is 2 and the 'A' survives.
    if (i <= need) {
        len = i;
        return std::nullopt;
    }
    len = need + 1;
    return cp;
}

// Decodes the character that ends right before `end`; sets `len`.
std::optional<char32_t> decode_before(std::string_view s, std::size_t end, std::size_t& len) {
    // `end` must be greater than 0.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
        --start;
    }
    std::size_t l = 0;
    auto cp = decode_at(s, start, l);
    // A character that stops short of `end` does not count: in "A" followed by a stray 80, the
    // last byte is undecodable by itself.
    if (cp && start + l == end) {
        len = l;
        return cp;
    }
    len = 1;
    return std::nullopt;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t len = 0;
        // Tests whether a code point is there, not its value, so a NUL byte is copied like other
        // text.
        if (decode_at(bytes, pos, len)) {
            out.append(bytes.substr(pos, len));
        } else {
            out.append(kReplacement);
        }
        pos += len;
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t len = 0;
        auto cp = decode_before(text, end, len);
        if (!cp || !is_unicode_space(*cp)) break;
        end -= len;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t len = 0;
        auto cp = decode_at(text, start, len);
        if (!cp || !is_unicode_space(*cp)) break;
        start += len;
    }
    return trim_end(text.substr(start));
}

std::string_view take_until_space(std::string_view text, std::string_view stop_bytes) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Checked before decoding, at the start of a character, so an ASCII stop byte is not
        // missed. Undecodable bytes are taken into the prefix.
        if (stop_bytes.find(text[pos]) != std::string_view::npos) break;
        std::size_t len = 0;
        auto cp = decode_at(text, pos, len);
        if (cp && is_unicode_space(*cp)) break;
        pos += len;
    }
    return text.substr(0, pos);
}

std::string_view first_line(std::string_view text) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return text;
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // With `<=`, "a\n" still gets its last, empty line: `start` is then 2, the text's size.
    while (start <= text.size()) {
        const auto nl = text.find('\n', start);
        const auto end = nl == std::string_view::npos ? text.size() : nl;
        auto line = text.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        std::size_t len = 0;
        decode_at(text, pos, len);
        pos += len;
        ++n;
    }
    return n;
}

std::string cap_chars(std::string_view text, std::size_t max_chars) {
    const std::string clean = utf8_lossy(text);
    std::size_t pos = 0, n = 0;
    while (pos < clean.size() && n < max_chars) {
        std::size_t len = 0;
        decode_at(clean, pos, len);
        pos += len;
        ++n;
    }
    // The ellipsis comes on top of the cap: "abc" capped at 3 is returned whole, capped at 2 it
    // becomes "ab…".
    if (pos >= clean.size()) return clean;
    std::string out = clean.substr(0, pos);
    out.append(kEllipsis);
    return out;
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        // Checked before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still
        // fits and gives the maximum, while a 6 is refused.
        if (value > (kMax - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace rook::text
