#include "common/base/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rook {

namespace {

// A check of the JSON grammar, with the UTF-8 of every string checked on
// the way: outside a string every byte the grammar takes is ASCII (a
// byte-order mark in front aside), and a NUL byte is taken nowhere, so
// nothing needs a pass of its own. Nesting is kept in an explicit stack, so
// any depth the library's reader takes is taken here too.
class JsonTextCheck {
  public:
    explicit JsonTextCheck(std::string_view text) : s_(text) {}

    bool run() {
        if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;
        else if (!s_.empty() && static_cast<unsigned char>(s_[0]) == 0xEF) return false;
        skip_space();
        // One value, its containers walked without recursion.
        std::string open;  // '{' or '[' per level
        for (;;) {
            // At the start of a value.
            if (i_ >= s_.size()) return false;
            const char c = s_[i_];
            if (c == '{' || c == '[') {
                ++i_;
                skip_space();
                const char close = c == '{' ? '}' : ']';
                if (i_ < s_.size() && s_[i_] == close) {
                    ++i_;
                } else {
                    open.push_back(c);
                    if (c == '{' && !member_key()) return false;
                    continue;
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: close what ends here, or go on to the next one.
            for (;;) {
                skip_space();
                if (open.empty()) return i_ == s_.size();
                if (i_ >= s_.size()) return false;
                const char inner = open.back();
                if (s_[i_] == ',') {
                    ++i_;
                    skip_space();
                    if (inner == '{' && !member_key()) return false;
                    break;
                }
                if (s_[i_] != (inner == '{' ? '}' : ']')) return false;
                ++i_;
                open.pop_back();
            }
        }
    }

  private:
    void skip_space() {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }

    // A key, the colon and the white space before the member's value.
    bool member_key() {
        if (i_ >= s_.size() || s_[i_] != '"' || !string()) return false;
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        skip_space();
        return true;
    }

    bool scalar() {
        const char c = s_[i_];
        if (c == '"') return string();
        if (c == 't') return word("true");
        if (c == 'f') return word("false");
        if (c == 'n') return word("null");
        return number();
    }

    bool word(std::string_view w) {
        if (s_.substr(i_, w.size()) != w) return false;
        i_ += w.size();
        return true;
    }

    bool digits() {
        const std::size_t from = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
        return i_ > from;
    }

    bool number() {
        const std::size_t from = i_;
        if (i_ < s_.size() && s_[i_] == '-') ++i_;
        if (i_ >= s_.size()) return false;
        if (s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return false;
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return false;
        }
        bool exponent = false;
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            exponent = true;
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return false;
        }
        // The library's reader refuses a number beyond the range of a
        // double ("number overflow"); only a long one or one with an
        // exponent can be.
        if (exponent || i_ - from > 300) {
            const std::string text(s_.substr(from, i_ - from));
            if (!std::isfinite(std::strtod(text.c_str(), nullptr))) return false;
        }
        return true;
    }

    // Four hex digits after "\u"; the code unit, or -1.
    long hex4() {
        if (s_.size() - i_ < 4) return -1;
        long v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_ + static_cast<std::size_t>(k)];
            int d = -1;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        i_ += 4;
        return v;
    }

    // The first byte at or after `i` inside a string that needs a look: a
    // quotation mark, a backslash, a control character, or a byte of 0x80
    // or above (UTF-8 to check). The end of the text when there is none.
    // Sixteen bytes at a time where the machine can, else eight.
    std::size_t next_mark(std::size_t i) const {
        const std::size_t n = s_.size();
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i below_blank = _mm_set1_epi8(0x1F);
        while (n - i >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + i));
            // A byte below a blank is its own minimum with 0x1F; a byte of
            // 0x80 or above shows in its own high bit.
            const __m128i marks =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                             _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, below_blank), v), v));
            const auto mask = static_cast<unsigned>(_mm_movemask_epi8(marks));
            if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
            i += 16;
        }
#else
        while (n - i >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, s_.data() + i, 8);
            if (!plain_bytes(word)) break;
            i += 8;
        }
#endif
        while (i < n) {
            const auto c = static_cast<unsigned char>(s_[i]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return i;
            ++i;
        }
        return n;
    }

#if !defined(__SSE2__)
    // Whether none of the eight bytes needs a look (see next_mark).
    static bool plain_bytes(std::uint64_t word) {
        constexpr std::uint64_t kEach = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const auto has_zero = [](std::uint64_t v) { return ((v - kEach) & ~v & kHigh) != 0; };
        // Bytes below 0x20 among the ASCII ones: subtracting 0x20 borrows
        // into their high bit while it was clear.
        const bool low = ((word - 0x20 * kEach) & ~word & kHigh) != 0;
        return (word & kHigh) == 0 && !low && !has_zero(word ^ ('"' * kEach)) &&
               !has_zero(word ^ ('\\' * kEach));
    }
#endif

    // One character of two to four bytes of well-formed UTF-8 at i_ (no
    // overlong form, no surrogate, nothing above U+10FFFF).
    bool utf8_character() {
        const auto c = static_cast<unsigned char>(s_[i_]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (s_.size() - i_ < len) return false;
        const auto second = static_cast<unsigned char>(s_[i_ + 1]);
        if (second < lo || second > hi) return false;
        for (std::size_t k = 2; k < len; ++k) {
            if ((static_cast<unsigned char>(s_[i_ + k]) & 0xC0u) != 0x80u) return false;
        }
        i_ += len;
        return true;
    }

    // An escape, from the byte after its backslash on.
    bool escape() {
        if (i_ >= s_.size()) return false;
        switch (s_[i_++]) {
            case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
                return true;
            case 'u': break;
            default: return false;
        }
        const long unit = hex4();
        if (unit < 0) return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half alone
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") return false;
            i_ += 2;
            const long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
        }
        return true;
    }

    // A string from its opening quotation mark on.
    bool string() {
        ++i_;
        for (;;) {
            i_ = next_mark(i_);
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape()) return false;
                continue;
            }
            if (c < 0x20) return false;
            // A run of characters beyond ASCII.
            do {
                if (!utf8_character()) return false;
            } while (i_ < s_.size() && static_cast<unsigned char>(s_[i_]) >= 0x80);
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

bool is_json_text(std::string_view text) {
    return JsonTextCheck(text).run();
}

}  // namespace rook
