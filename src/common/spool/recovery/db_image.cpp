/*
 * Works out how a damaged SQLite file divides into pages, how many pages a copy of it needs, and
 * what first page lets that copy open. The sizing functions judge from the file's first bytes and
 * its length, and nothing is kept between calls. A caller takes a page size from the guesses, gets
 * a page count for it from copy_pages, and passes both to rebuilt_first_page.
 */
#include "common/spool/recovery/db_image.h"

#include <algorithm>
#include <cstdint>

#include "common/base/big_endian.h"

namespace rook::sql {

namespace {

// The explicit length keeps the closing zero byte, which belongs to the magic; without it the view
// would stop at 15 characters.
constexpr std::string_view kDbMagic{"SQLite format 3\0", 16};
constexpr std::size_t kDbHeaderBytes = 100;

// Whether `db` begins with a whole header that holds the magic text.
bool is_db_header(std::string_view db) {
    return db.size() >= kDbHeaderBytes && db.substr(0, kDbMagic.size()) == kDbMagic;
}

// Rebuilds in place the header of `page` (page 1 of a copy of `pages`
// pages). `freelist_from` is the header whose free list is kept where it
// fits.
void rebuild_header(std::string& page, uint32_t pages, std::string_view freelist_from) {
    const auto page_size = static_cast<uint32_t>(page.size());
    const uint32_t change_counter = be32(page, 24);
    const uint32_t schema_cookie = be32(page, 40);
    uint32_t trunk = 0;
    uint32_t free_pages = 0;
    if (freelist_from.size() >= kDbHeaderBytes) {
        trunk = be32(freelist_from, 32);
        free_pages = be32(freelist_from, 36);
    }
    // A free list that cannot fit is dropped whole. In a copy of 10 pages, a first trunk of 12 or
    // a count of 10 fails, as does a trunk without a count.
    if (trunk > pages || free_pages >= pages || (trunk == 0) != (free_pages == 0)) {
        trunk = 0;
        free_pages = 0;
    }
    // Built apart from the page because offset 96 of the old header is still read below. Bytes not
    // set stay zero, among them the reserved-bytes count at 20.
    std::string header(kDbHeaderBytes, '\0');
    header.replace(0, kDbMagic.size(), kDbMagic);
    // 65536 is written as 1.
    header[16] = static_cast<char>(page_size == 65536 ? 0 : (page_size >> 8) & 0xff);
    // Smaller allowed sizes are multiples of 256, so their low byte is 0: 4096 is stored as 0x10
    // 0x00.
    header[17] = static_cast<char>(page_size == 65536 ? 1 : 0);
    header[18] = 2;  // WAL
    header[19] = 2;
    header[21] = 64;  // payload fractions, fixed by the format
    header[22] = 32;
    header[23] = 32;
    put_be32(header, 24, change_counter);
    put_be32(header, 28, pages);
    put_be32(header, 32, trunk);
    put_be32(header, 36, free_pages);
    put_be32(header, 40, schema_cookie);
    put_be32(header, 44, 4);  // schema format
    put_be32(header, 56, 1);  // UTF-8
    put_be32(header, 92, change_counter);  // the database size above is current
    put_be32(header, 96, be32(page, 96));
    page.replace(0, kDbHeaderBytes, header);
}

}  // namespace

std::optional<uint32_t> db_page_size(std::string_view db) {
    if (db.size() < kDbHeaderBytes) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(db.data());
    uint32_t size = (uint32_t{p[16]} << 8) | p[17];
    if (size == 1) size = 65536;
    if (!is_valid_page_size(size)) return std::nullopt;
    return size;
}

std::optional<uint32_t> db_header_page_size(std::string_view db) {
    if (!is_db_header(db)) return std::nullopt;
    return db_page_size(db);
}

// With a count of 10, a file of 41000 bytes gives 4096: rounding up makes 11 pages, but 10 are
// whole.
std::optional<uint32_t> db_page_size_by_count(std::string_view db, std::uint64_t db_bytes) {
    if (!is_db_header(db) || be32(db, 24) != be32(db, 92) || be32(db, 28) == 0 || db_bytes == 0) {
        return std::nullopt;
    }
    const std::uint64_t pages = be32(db, 28);
    std::optional<uint32_t> found;
    for (uint32_t size = 512; size <= 65536; size *= 2) {
        // Its last page whole or in part, or bytes past the last whole page.
        if ((db_bytes + size - 1) / size != pages && db_bytes / size != pages) continue;
        // A second match makes the answer ambiguous: 512 bytes and a count of 1 fit every size.
        if (found) return std::nullopt;
        found = size;
    }
    return found;
}

std::vector<uint32_t> db_page_size_guesses(std::string_view head, std::uint64_t db_bytes,
                                           std::optional<uint32_t> hint) {
    if (auto named = db_header_page_size(head)) {
        std::vector<uint32_t> sizes{*named};
        if (auto by_count = db_page_size_by_count(head, db_bytes);
            by_count && *by_count != *named && (!hint || *hint == *by_count)) {
            sizes.push_back(*by_count);
        }
        return sizes;
    }
    if (hint && is_valid_page_size(*hint)) return {*hint};
    std::vector<uint32_t> sizes;
    for (uint32_t size = 512; size <= 65536; size *= 2) {
        // A length of 6144 yields 512, 1024 and 2048.
        if (db_bytes > 0 && db_bytes % size == 0) sizes.push_back(size);
    }
    // If 512 does not divide the length, no larger power of two does, so 5000 bytes gets all eight
    // sizes.
    if (sizes.empty() && db_bytes > 0) {
        for (uint32_t size = 512; size <= 65536; size *= 2) sizes.push_back(size);
    }
    return sizes;
}

std::vector<uint32_t> db_page_sizes_after_guess(std::string_view head, std::uint64_t db_bytes,
                                                const std::vector<uint32_t>& tried,
                                                const std::vector<uint32_t>& by_cells) {
    const auto allowed = db_page_size_guesses(head, db_bytes, std::nullopt);
    std::vector<uint32_t> sizes;
    const auto take = [&](uint32_t size) {
        if (std::find(allowed.begin(), allowed.end(), size) == allowed.end()) return;
        if (std::find(tried.begin(), tried.end(), size) != tried.end()) return;
        if (std::find(sizes.begin(), sizes.end(), size) != sizes.end()) return;
        sizes.push_back(size);
    };
    for (uint32_t size : by_cells) take(size);
    for (uint32_t size : allowed) take(size);
    return sizes;
}

std::optional<std::uint64_t> db_named_pages(std::string_view db, uint32_t page_size) {
    // An empty result differs from page_size, so a short header returns before be32 reads it.
    if (db_header_page_size(db) != page_size || be32(db, 24) != be32(db, 92) ||
        be32(db, 28) == 0) {
        return std::nullopt;
    }
    return be32(db, 28);
}

CopyPages copy_pages(std::string_view head, std::uint64_t db_bytes, uint32_t page_size,
                     std::uint64_t max_bytes) {
    CopyPages out;
    out.whole = db_bytes / page_size;
    // At 4096, a file of 10000 bytes has 2 whole pages and 3 in the copy; a current header naming
    // 5 raises that to 5 if max_bytes allows.
    out.pages = std::max<std::uint64_t>((db_bytes + page_size - 1) / page_size, 1);
    if (auto named = db_named_pages(head, page_size);
        named && *named > out.pages && *named <= max_bytes / page_size) {
        out.pages = *named;
    }
    return out;
}

std::string rebuilt_first_page(std::string_view first_page, std::string_view damaged_head,
                               std::uint64_t pages, uint32_t page_size) {
    std::string page(first_page.substr(0, page_size));
    // Padding also guarantees the 100 bytes that rebuild_header reads and replaces.
    page.resize(page_size, '\0');
    // The header's page count has 32 bits, so a larger count is capped instead of wrapping to a
    // small one.
    rebuild_header(page, static_cast<uint32_t>(std::min<std::uint64_t>(pages, UINT32_MAX)),
                   damaged_head);
    return page;
}

}  // namespace rook::sql
