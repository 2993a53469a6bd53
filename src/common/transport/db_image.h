#pragma once
// The bytes of a SQLite database file whose header or first page is
// damaged, made into copies that SQLite can open again. The header (the
// first 100 bytes of page 1) holds little that a file of this program does
// not hold the same way: the magic text, the page size, the WAL versions,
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

// The page sizes a damaged file may have: the one its header names when
// that is valid, else `hint` (a log's) when given, else every size that
// divides the file's length.
std::vector<uint32_t> db_page_size_guesses(std::string_view db, std::optional<uint32_t> hint);

// `db` with its header rebuilt for `page_size`: the fields that are the
// same in every file of this program set, the database size taken from the
// file's length, the free list kept only where it fits in the file, the
// change counter and schema cookie kept.
std::string with_rebuilt_header(std::string_view db, uint32_t page_size);

// `db` with its first page replaced by `first_page` (that of a fresh file
// of the same page size and schema), its header then rebuilt as above with
// the damaged file's free list where it fits.
std::string with_first_page(std::string_view db, std::string_view first_page);

}  // namespace rook::sql
