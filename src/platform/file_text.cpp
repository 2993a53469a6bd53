/*
 * Loads a size-limited regular file, following a link at its end, and hands back its bytes only if
 * the validator accepts them all. The validator skips ASCII in blocks, then decodes one sequence
 * at a time and goes back to skipping. Throughout, i stays at the start of a sequence and never
 * passes the end, so the size subtractions cannot wrap.
 */
#include "platform/file_text.h"

#include <cstdint>
#include <cstring>

#include "platform/file_io.h"

namespace rook {

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII, the bulk of every record, are passed 32, then
        // eight bytes at a time.
        while (s.size() - i >= 32) {
            std::uint64_t words[4];
            std::memcpy(words, s.data() + i, 32);
            // ASCII bytes have a clear top bit, so one mask tests them all. On a hit i stays put
            // and the narrower steps below find the byte.
            if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
            i += 32;
        }
        while (s.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) != 0) break;
            i += 8;
        }
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate D800, and F4 90 80
        // 80 gives 0x110000, past the last code point.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

std::optional<std::string> read_utf8_file_at(int dir_fd, const char* relative) {
    auto file = platform::read_regular_file_at(dir_fd, relative, kMaxTextFileBytes,
                                               platform::LastLink::Follow);
    if (!file || !is_valid_utf8(file.value().bytes)) return std::nullopt;
    return std::move(file.value().bytes);
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto file = platform::read_regular_file(path, kMaxTextFileBytes, platform::LastLink::Follow);
    if (!file || !is_valid_utf8(file.value().bytes)) return std::nullopt;
    return std::move(file.value().bytes);
}

}  // namespace rook
