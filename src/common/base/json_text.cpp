#include "common/base/json_text.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__x86_64__)
#include <immintrin.h>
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
    // `key`: the name of a top-level member to look for (none when empty).
    JsonTextCheck(std::string_view text, std::string_view key) : s_(text), key_(key) {}

    // After run(): whether the value is an object with a member named `key`
    // (written without escapes) whose value is not null.
    bool key_found() const { return key_found_; }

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
                    if (c == '{' && !member_key(open.size() == 1)) return false;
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
                    if (inner == '{' && !member_key(open.size() == 1)) return false;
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

    // A key, the colon and the white space before the member's value; of
    // the top-level object's members (`top`), the one looked for is noted
    // unless its value is null, the one value that starts with 'n'.
    bool member_key(bool top) {
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const std::size_t name = i_ + 1;
        if (!string()) return false;
        const bool wanted = top && !key_.empty() && s_.substr(name, i_ - 1 - name) == key_;
        skip_space();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        skip_space();
        if (wanted && i_ < s_.size() && s_[i_] != 'n') key_found_ = true;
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

    // The bytes of a block of 64 that a string's check looks at, as bits
    // (bit k for the byte at + k).
    struct Marks {
        std::uint64_t quote = 0;      // '"'
        std::uint64_t backslash = 0;  // '\\'
        std::uint64_t control = 0;    // below a blank
        std::uint64_t high = 0;       // 0x80 and above
    };

    // Classifiers of a block of 64 bytes, each for what the processor has.
    struct PlainMarks {
        static Marks of(const char* at) {
            Marks m;
            for (unsigned k = 0; k < 64; ++k) {
                const auto c = static_cast<unsigned char>(at[k]);
                const std::uint64_t bit = std::uint64_t{1} << k;
                if (c == '"') m.quote |= bit;
                if (c == '\\') m.backslash |= bit;
                if (c < 0x20) m.control |= bit;
                if (c >= 0x80) m.high |= bit;
            }
            return m;
        }
    };
#if defined(__x86_64__)
    struct Sse2Marks {
        static Marks of(const char* at) {
            Marks m;
            __m128i controls = _mm_setzero_si128();
            for (unsigned k = 0; k < 4; ++k) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16 * k));
                const auto bits = [k](__m128i marks) {
                    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(marks)))
                           << (16 * k);
                };
                m.quote |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
                m.backslash |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
                m.high |= bits(v);
                // A byte below a blank is its own minimum with 0x1F.
                controls = _mm_or_si128(controls, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
            }
            // Control characters are rare: where they stand is worked out
            // only when the block holds one.
            if (_mm_movemask_epi8(controls) != 0) m.control = PlainMarks::of(at).control;
            return m;
        }
    };
    struct Avx2Marks {
        [[gnu::target("avx2")]] static Marks of(const char* at) {
            Marks m;
            for (unsigned k = 0; k < 2; ++k) {
                const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 32 * k));
                const unsigned shift = 32 * k;
                const auto bits = [shift](int mask) {
                    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(mask)) << shift;
                };
                m.quote |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('"'))));
                m.backslash |= bits(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, _mm256_set1_epi8('\\'))));
                const std::uint64_t high = bits(_mm256_movemask_epi8(v));
                m.high |= high;
                // Compared as signed bytes, 0x80 and above are below a blank too.
                m.control |= bits(_mm256_movemask_epi8(_mm256_cmpgt_epi8(_mm256_set1_epi8(0x20), v))) & ~high;
            }
            return m;
        }
    };
#endif

    // The bytes of a block that a backslash escapes: each one after an odd
    // run of backslashes. Adding each run's start to the run carries past
    // its end, and whether the run started on an odd or an even bit tells
    // its length's parity at that end. `carried` is 1 when the block's first
    // byte is escaped by the block before, and becomes that of the next
    // block.
    static std::uint64_t escaped_bytes(std::uint64_t backslash, std::uint64_t& carried) {
        constexpr std::uint64_t even = 0x5555555555555555ULL;
        backslash &= ~carried;
        const std::uint64_t follows_escape = backslash << 1 | carried;
        const std::uint64_t odd_starts = backslash & ~even & ~follows_escape;
        std::uint64_t starts_on_even = 0;
        // A run that reaches the block's end carries into the next one.
        carried = __builtin_add_overflow(odd_starts, backslash, &starts_on_even) ? 1 : 0;
        return (even ^ (starts_on_even << 1)) & follows_escape;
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

    // One character of two to four bytes of well-formed UTF-8 at p (no
    // overlong form, no surrogate, nothing above U+10FFFF): past it, or
    // nullptr.
    static const char* utf8_character(const char* p, const char* end) {
        const auto c = static_cast<unsigned char>(*p);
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

    // A string from its opening quotation mark on, 64 bytes a step. Each
    // step classifies its bytes into bit masks; the escapes come from the
    // backslashes by arithmetic on the masks, the string ends at the first
    // quotation mark no backslash escapes, and before it no control
    // character may stand, each escaped byte must name an escape and each
    // byte of 0x80 or above must start (or continue) a well-formed
    // character: only escapes and characters beyond ASCII are taken one by
    // one, from their bits. The last step reads a copy padded with control
    // characters, which no string takes.
    bool string() {
#if defined(__x86_64__)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        return avx2 ? string_avx2() : string_in_blocks<Sse2Marks>();
#else
        return string_in_blocks<PlainMarks>();
#endif
    }

#if defined(__x86_64__)
    [[gnu::target("avx2")]] bool string_avx2() { return string_in_blocks<Avx2Marks>(); }
#endif

    template <class Classify>
    [[gnu::always_inline]] inline bool string_in_blocks() {
        const std::size_t size = s_.size();
        const char* const text = s_.data();
        const char* const end = text + size;
        std::uint64_t carried = 0;   // the next block's first byte is escaped
        std::size_t taken_to = 0;    // bytes before it were taken whole already
        char tail[64];
        for (std::size_t off = i_ + 1; off < size; off += 64) {
            const char* block = text + off;
            if (size - off < 64) {
                std::memset(tail, 0x01, sizeof tail);
                std::memcpy(tail, block, size - off);
                block = tail;
            }
            const Marks m = Classify::of(block);
            if ((m.backslash | m.high | m.control | carried) == 0 && taken_to <= off) {
                if (m.quote != 0) {
                    i_ = off + static_cast<std::size_t>(__builtin_ctzll(m.quote)) + 1;
                    return true;
                }
                continue;
            }
            const std::uint64_t escaped =
                m.backslash != 0 || carried != 0 ? escaped_bytes(m.backslash, carried) : 0;
            const std::uint64_t quotes = m.quote & ~escaped;
            // The bytes before the closing quotation mark, if it is here.
            const std::uint64_t inside = quotes != 0 ? (quotes & (0 - quotes)) - 1 : ~std::uint64_t{0};
            if ((m.control & inside) != 0) return false;
            std::uint64_t fresh = inside;  // what no escape or character took yet
            if (taken_to > off) {
                fresh &= taken_to - off >= 64 ? 0 : ~std::uint64_t{0} << (taken_to - off);
            }
            // Bits from `from` on of what follows in this block.
            const auto from = [off](std::size_t at) {
                return at - off >= 64 ? 0 : ~std::uint64_t{0} << (at - off);
            };
            for (std::uint64_t e = escaped & fresh; e != 0;) {
                const auto k = static_cast<std::size_t>(__builtin_ctzll(e));
                e &= e - 1;
                const auto c = static_cast<unsigned char>(block[k]);
                if (simple_escape(c)) continue;
                if (c != 'u') return false;
                const char* const past = unicode_escape(text + off + k - 1, end);
                if (past == nullptr) return false;
                taken_to = static_cast<std::size_t>(past - text);
                e &= from(taken_to);
            }
            for (std::uint64_t h = m.high & fresh; h != 0;) {
                const auto k = static_cast<std::size_t>(__builtin_ctzll(h));
                const char* const past = utf8_character(text + off + k, end);
                if (past == nullptr) return false;
                const auto past_at = static_cast<std::size_t>(past - text);
                taken_to = std::max(taken_to, past_at);
                h &= from(past_at);
            }
            if (quotes != 0) {
                i_ = off + static_cast<std::size_t>(__builtin_ctzll(quotes)) + 1;
                return true;
            }
        }
        return false;
    }

    std::string_view s_;
    std::string_view key_;
    std::size_t i_ = 0;
    bool key_found_ = false;
};

}  // namespace

bool is_json_text(std::string_view text) {
    return JsonTextCheck(text, {}).run();
}

JsonTextMember json_text_member(std::string_view text, std::string_view key) {
    JsonTextCheck check(text, key);
    JsonTextMember found;
    found.json = check.run();
    found.member = found.json && check.key_found();
    return found;
}

}  // namespace rook
