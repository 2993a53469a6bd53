#include "common/base/json_text.h"

#include <array>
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

    // The bytes inside a string that need a look: a quotation mark, a
    // backslash, a control character, or a byte of 0x80 or above (UTF-8 to
    // check).
    static bool needs_look(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

    // The bytes of the 32 at `at` that need a look, as bits (bit k for the
    // byte at + k); at least 32 bytes must be readable there.
    static std::uint32_t marks32(const char* at) {
#if defined(__SSE2__)
        const auto marks16 = [](const char* from) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            // Compared as signed bytes, every byte of 0x80 or above is below
            // a blank too: one comparison finds both kinds.
            const __m128i marks =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                          _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                             _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(marks));
        };
        return marks16(at) | (marks16(at + 16) << 16);
#else
        std::uint32_t mask = 0;
        for (unsigned k = 0; k < 32; ++k) {
            if (needs_look(static_cast<unsigned char>(at[k]))) mask |= std::uint32_t{1} << k;
        }
        return mask;
#endif
    }

    // Four hex digits at p (at least four bytes readable); the code unit,
    // or -1.
    static long hex4(const char* p) {
        long v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = p[k];
            int d = -1;
            if (h >= '0' && h <= '9') d = h - '0';
            else if (h >= 'a' && h <= 'f') d = h - 'a' + 10;
            else if (h >= 'A' && h <= 'F') d = h - 'A' + 10;
            if (d < 0) return -1;
            v = v * 16 + d;
        }
        return v;
    }

    // A "\u" escape whose backslash is at p: past it, or nullptr when it
    // is not one the reader takes (a surrogate half must come in a pair).
    [[gnu::noinline]] static const char* unicode_escape(const char* p, const char* end) {
        if (end - p < 6) return nullptr;
        const long unit = hex4(p + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return nullptr;  // a low half alone
        p += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return nullptr;
            const long low = hex4(p + 2);
            if (low < 0xDC00 || low > 0xDFFF) return nullptr;
            p += 6;
        }
        return p;
    }

    // The byte after a backslash of the escapes of one character.
    static bool simple_escape(unsigned char c) {
        static constexpr auto table = [] {
            std::array<bool, 256> t{};
            for (const unsigned char e : std::string_view("\"\\/bfnrt")) t[e] = true;
            return t;
        }();
        return table[c];
    }

    // What needs a look at p inside a string (a byte `needs_look` marks),
    // taken whole: past it, `closed` when it is the closing quotation
    // mark, or nullptr when the reader refuses it. An escape is taken with
    // what it names; a character beyond ASCII must be well-formed UTF-8 (no
    // overlong form, no surrogate, nothing above U+10FFFF).
    static const char* take_mark(const char* p, const char* end, const char* closed) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '\\') {
            if (end - p < 2) return nullptr;
            const auto e = static_cast<unsigned char>(p[1]);
            if (simple_escape(e)) return p + 2;
            return e == 'u' ? unicode_escape(p, end) : nullptr;
        }
        if (c >= 0x80) {
            const auto byte = [p](int k) { return static_cast<unsigned char>(p[k]); };
            const auto follows = [&](int k) { return (byte(k) & 0xC0u) == 0x80u; };
            if (c < 0xC2) return nullptr;
            if (c < 0xE0) return end - p >= 2 && follows(1) ? p + 2 : nullptr;
            if (c < 0xF0) {
                if (end - p < 3 || !follows(2)) return nullptr;
                const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
                return byte(1) >= lo && byte(1) <= hi ? p + 3 : nullptr;
            }
            if (c < 0xF5) {
                if (end - p < 4 || !follows(2) || !follows(3)) return nullptr;
                const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
                return byte(1) >= lo && byte(1) <= hi ? p + 4 : nullptr;
            }
            return nullptr;
        }
        return c == '"' ? closed : nullptr;  // else a control character
    }

    // A string from its opening quotation mark on. Thirty-two bytes are
    // classified in one step, and the bytes among them that need a look are
    // taken in turn from the bits of that step (what one takes beyond its
    // own byte clears its bits) before the next thirty-two are read.
    bool string() {
        const char* const end = s_.data() + s_.size();
        const char* p = s_.data() + i_ + 1;
        // A mark of what ends the string, apart from any place in the text.
        static const char closed_mark = 0;
        const char* const closed = &closed_mark;
        while (end - p >= 32) {
            const char* const base = p;
            p = base + 32;
            std::uint32_t mask = marks32(base);
            while (mask != 0) {
                const char* const at = base + __builtin_ctz(mask);
                const char* const past = take_mark(at, end, closed);
                if (past == closed) {
                    i_ = static_cast<std::size_t>(at + 1 - s_.data());
                    return true;
                }
                if (past == nullptr) return false;
                const auto taken = static_cast<std::size_t>(past - base);
                if (taken >= 32) {
                    p = past;
                    break;
                }
                mask &= ~std::uint32_t{0} << taken;
            }
        }
        // The last few bytes, one at a time.
        while (p < end) {
            if (!needs_look(static_cast<unsigned char>(*p))) {
                ++p;
                continue;
            }
            const char* const past = take_mark(p, end, closed);
            if (past == closed) {
                i_ = static_cast<std::size_t>(p + 1 - s_.data());
                return true;
            }
            if (past == nullptr) return false;
            p = past;
        }
        return false;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

bool is_json_text(std::string_view text) {
    return JsonTextCheck(text).run();
}

}  // namespace rook
