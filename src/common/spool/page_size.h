#pragma once
// The page sizes SQLite allows, as a database file's header and a log's
// header name them.

#include <cstdint>

namespace rook::sql {

// Whether `size` is a page size SQLite allows: a power of two from 512 to
// 65536.
constexpr bool is_valid_page_size(uint32_t size) {
    return size >= 512 && size <= 65536 && (size & (size - 1)) == 0;
}

}  // namespace rook::sql
