#pragma once
// The first page of a SQLite database file whose header or first page is
// damaged, rebuilt so that a copy of the file can be opened again. The
// header (the first 100 bytes of page 1) holds little that a file of this
// program does not hold the same way: the magic text, the page size, the WAL versions,
// no reserved bytes, the fixed payload fractions, schema format 4, UTF-8
// text, no auto-vacuum. Page 1 also holds the root of the schema table,
// which in every spool names the same tables at the same pages.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook::sql {

// Whether `size` is a page size SQLite allows: a power of two from 512 to
// 65536 (a database file's header and a log's name it alike).
bool is_valid_page_size(uint32_t size);

// The page size the header names, when it is one SQLite allows.
std::optional<uint32_t> db_page_size(std::string_view db);

// The page sizes a damaged file of `db_bytes` bytes that begins with `head`
// may have: the one its header names when that is valid, else `hint` (a
// log's) when given, else every size that divides the file's length.
std::vector<uint32_t> db_page_size_guesses(std::string_view head, std::uint64_t db_bytes,
                                           std::optional<uint32_t> hint);

// The length of a copy of a damaged file of `db_bytes` bytes cut to whole
// pages of `page_size` bytes (one page at least).
std::uint64_t whole_pages_length(std::uint64_t db_bytes, uint32_t page_size);

// Page 1 of that copy: `first_page` (the damaged file's own first page, or
// that of a fresh file of the same page size and schema), cut or padded
// with zeros to `page_size` bytes, with its header rebuilt: the fields that
// are the same in every file of this program set, the database size taken
// from the copy's length, the change counter and schema cookie kept from
// `first_page`, the free list taken from `damaged_head` (the damaged file's
// first bytes) only where it fits in the copy.
std::string rebuilt_first_page(std::string_view first_page, std::string_view damaged_head,
                               std::uint64_t db_bytes, uint32_t page_size);

}  // namespace rook::sql
