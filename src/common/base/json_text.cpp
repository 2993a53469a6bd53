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

    // The bytes inside a string that need a look: a quotation mark, a
    // backslash, a control character, or a byte of 0x80 or above (UTF-8 to
    // check).
    static bool needs_look(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

    // The bytes of the sixteen at `at` that need a look, as bits (bit k for
    // the byte at + k); at least sixteen bytes must be left.
    unsigned marks16(std::size_t at) const {
#if defined(__SSE2__)
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s_.data() + at));
        // A byte below a blank is its own minimum with 0x1F; a byte of 0x80
        // or above shows in its own high bit.
        const __m128i marks = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v), v));
        return static_cast<unsigned>(_mm_movemask_epi8(marks));
#else
        unsigned mask = 0;
        for (std::size_t k = 0; k < 16; ++k) {
            if (needs_look(static_cast<unsigned char>(s_[at + k]))) mask |= 1u << k;
        }
        return mask;
#endif
    }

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

    // A string from its opening quotation mark on. Sixteen bytes are looked
    // at in one step, and every byte among them that needs a look is taken
    // in turn before the next sixteen are read.
    bool string() {
        ++i_;
        const std::size_t n = s_.size();
        std::size_t base = i_;  // where the bits of `mask` start
        unsigned mask = 0;      // the bytes from i_ to base + 16 that need a look
        for (;;) {
            while (mask == 0) {
                if (n - i_ < 16) {
                    while (i_ < n && !needs_look(static_cast<unsigned char>(s_[i_]))) ++i_;
                    if (i_ >= n) return false;
                    base = i_;
                    mask = 1;
                    break;
                }
                base = i_;
                mask = marks16(base);
                if (mask == 0) i_ += 16;
            }
            i_ = base + static_cast<std::size_t>(__builtin_ctz(mask));
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c == '\\') {
                ++i_;
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else {
                // A run of characters beyond ASCII.
                do {
                    if (!utf8_character()) return false;
                } while (i_ < n && static_cast<unsigned char>(s_[i_]) >= 0x80);
            }
            // The marks behind what was taken are done with.
            const std::size_t past = i_ - base;
            mask = past >= 16 ? 0 : mask & (~0u << past);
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
