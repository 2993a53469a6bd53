#include "common/base/json_text.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/file_text.h"

namespace rook {

namespace {

// A recursive-descent check of the JSON grammar over a text already known
// to be valid UTF-8 and free of NUL bytes. Nesting is kept in an explicit
// stack, so any depth the library's reader takes is taken here too.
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

    // A string from its opening quotation mark on. The bytes between the
    // marks that need a look (a quotation mark, a backslash, a control
    // character) are found eight at a time.
    bool string() {
        ++i_;
        for (;;) {
            while (s_.size() - i_ >= 8) {
                std::uint64_t word = 0;
                std::memcpy(&word, s_.data() + i_, 8);
                if (plain_bytes(word)) {
                    i_ += 8;
                } else {
                    break;
                }
            }
            if (i_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20) return false;
            ++i_;
            if (c != '\\') continue;
            if (i_ >= s_.size()) return false;
            const char e = s_[i_++];
            if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') continue;
            if (e != 'u') return false;
            const long unit = hex4();
            if (unit < 0) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low half alone
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                if (s_.substr(i_, 2) != "\\u") return false;
                i_ += 2;
                const long low = hex4();
                if (low < 0xDC00 || low > 0xDFFF) return false;
            }
        }
    }

    // Whether none of the eight bytes is a quotation mark, a backslash or
    // below a blank (bytes of 0x80 and above, UTF-8 already checked, pass).
    static bool plain_bytes(std::uint64_t word) {
        constexpr std::uint64_t kEach = 0x0101010101010101ULL;
        constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
        const auto has_zero = [](std::uint64_t v) { return ((v - kEach) & ~v & kHigh) != 0; };
        // Bytes below 0x20 among the ASCII ones: subtracting 0x20 borrows
        // into their high bit while it was clear.
        const bool low = ((word - 0x20 * kEach) & ~word & kHigh) != 0;
        return !low && !has_zero(word ^ ('"' * kEach)) && !has_zero(word ^ ('\\' * kEach));
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

bool is_json_text(std::string_view text) {
    if (holds_nul(text) || !is_valid_utf8(text)) return false;
    return JsonTextCheck(text).run();
}

}  // namespace rook
