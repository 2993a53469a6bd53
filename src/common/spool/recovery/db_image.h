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

#include "common/spool/page_size.h"

namespace rook::sql {

// The page size the header names, when it is one SQLite allows. The
// bytes may be no header at all (page 1 zeroed or another page in its
// place): see db_header_page_size.
std::optional<uint32_t> db_page_size(std::string_view db);

// The same, only where the header begins with the magic text: a size that
// a header without it names proves nothing (zeros with a bit flipped, or
// a table's page, can name any size).
std::optional<uint32_t> db_header_page_size(std::string_view db);

// The page size at which the database size that the header at the start
// of `db` names (when the header says it is current) spans a file of
// `db_bytes` bytes, its last page whole or in part, or with bytes past its
// last whole page (as an extension cut short leaves them); none when no
// size or more than one does.
std::optional<uint32_t> db_page_size_by_count(std::string_view db, std::uint64_t db_bytes);

// The page sizes a damaged file of `db_bytes` bytes that begins with `head`
// may have: the one its header (with the magic text) names when that is
// valid, and after it the
// one at which the header's database size spans the file when that is
// another (two flipped bits turn one valid size into another) and `hint`
// (a log's, or what the file's pages show) names no other; else `hint`
// when given, else every size that divides the file's length, or every
// size when none does (bytes past the last whole page, or a file cut
// inside a page).
std::vector<uint32_t> db_page_size_guesses(std::string_view head, std::uint64_t db_bytes,
                                           std::optional<uint32_t> hint);

// The page sizes a damaged file is read at after the guessed ones, `tried`,
// read nothing: every other size its length allows (as
// db_page_size_guesses allows them with no hint), the sizes of `by_cells`
// (those at which its pages read cells, the most first) in their order
// first, then the rest, smallest first.
std::vector<uint32_t> db_page_sizes_after_guess(std::string_view head, std::uint64_t db_bytes,
                                                const std::vector<uint32_t>& tried,
                                                const std::vector<uint32_t>& by_cells);

// The database size, in pages, that the header at the start of `db` names,
// when the header says it is current (SQLite then takes it over the file's
// length) and names `page_size`; none otherwise.
std::optional<std::uint64_t> db_named_pages(std::string_view db, uint32_t page_size);

// The pages of a copy of a database file of `db_bytes` bytes whose first
// bytes are `head`, in pages of `page_size` bytes: every page the file
// holds whole (`whole`), a last page it holds in part padded with zeros,
// and, when its header names more pages (a file cut short), zero pages up
// to that many, but not past `max_bytes`; one page at least. The pages past
// `whole` hold no byte the file held whole: they are holes.
struct CopyPages {
    std::uint64_t pages = 0;
    std::uint64_t whole = 0;
};
CopyPages copy_pages(std::string_view head, std::uint64_t db_bytes, uint32_t page_size,
                     std::uint64_t max_bytes);

// Page 1 of a copy of `pages` pages: `first_page` (the damaged file's own
// first page, or that of a fresh file of the same page size and schema),
// cut or padded with zeros to `page_size` bytes, with its header rebuilt:
// the fields that are the same in every file of this program set, the
// database size `pages`, the change counter and schema cookie kept from
// `first_page`, the free list taken from `damaged_head` (the damaged file's
// first bytes) only where it fits in the copy.
std::string rebuilt_first_page(std::string_view first_page, std::string_view damaged_head,
                               std::uint64_t pages, uint32_t page_size);

}  // namespace rook::sql
