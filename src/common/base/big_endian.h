#pragma once
// 32-bit big-endian integers read from and written into byte strings (the
// SQLite file formats store theirs so).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rook {

// The four bytes at `at` (which the caller has checked are there).
inline uint32_t be32(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline void put_be32(std::string& bytes, std::size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        bytes[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
    }
}

}  // namespace rook
