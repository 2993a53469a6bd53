#pragma once
// The spool's messages table read straight from the pages of a database
// image, as SQLite's file format defines them, without SQLite: a reader
// that shares none of SQLite's assumptions about a damaged file, so that
// what it finds can be checked against what SQLite reads, and rows that
// SQLite cannot reach (under a damaged interior page) are still found.
//
// What it reads: the database header on page 1 (page size check, reserved
// bytes per page, text encoding, the freelist), the schema table whose
// root is page 1, table and index b-tree pages (their headers, cell
// pointers and cells), overflow chains, and records with their serial
// types. Every walk is bounded by the page count and bitmaps of the pages
// reached, so no damage makes it loop; it reads one page at a time, and
// holds at most one row's text besides.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.h"
#include "platform/unique_fd.h"

namespace rook::sql {

// The pages of a database image, 1-based.
class PageSource {
  public:
    virtual ~PageSource() = default;
    virtual uint32_t page_size() const = 0;
    virtual uint32_t page_count() const = 0;
    // Whether the page's bytes come from no intact source (the caller
    // says): a hole is never used, as if it could not be read.
    virtual bool hole(uint32_t page) const = 0;
    // How many first bytes of a hole still come from an intact source (the
    // part of a cut page the file holds); 0 for most.
    virtual uint32_t intact_part(uint32_t /*page*/) const { return 0; }
    // Reads the page into `out` (page_size bytes); false when it cannot be
    // read (0, past the end, an I/O error, or a file page of zeros only).
    virtual bool read(uint32_t page, std::string& out) const = 0;
};

// A database file read page by page with pread, never held whole, with the
// pages a caller marks as holes. Its page count is the number of whole
// pages the file holds when it is made (a cut last page is not one).
class FilePages final : public PageSource {
  public:
    // Opens `file` (a regular file; a symbolic link is not followed).
    // `holes`: page numbers, in any order. Fails when the file cannot be
    // opened or `page_size` is not one SQLite allows.
    // `part_page`, `part_bytes`: a hole whose first bytes are intact.
    static Result<FilePages> make(const std::filesystem::path& file, uint32_t page_size,
                                  std::vector<uint32_t> holes = {}, uint32_t part_page = 0,
                                  uint32_t part_bytes = 0);

    uint32_t page_size() const override { return page_size_; }
    uint32_t page_count() const override { return page_count_; }
    bool hole(uint32_t page) const override;
    uint32_t intact_part(uint32_t page) const override {
        return page == part_page_ && hole(page) ? part_bytes_ : 0;
    }
    bool read(uint32_t page, std::string& out) const override;

  private:
    FilePages(platform::UniqueFd fd, uint32_t page_size, uint32_t page_count,
              std::vector<uint32_t> holes);
    platform::UniqueFd fd_;
    uint32_t page_size_ = 0;
    uint32_t page_count_ = 0;
    std::vector<uint32_t> holes_;  // sorted
    uint32_t part_page_ = 0;
    uint32_t part_bytes_ = 0;
};

// One cell of the messages table. A row of an older table (five columns,
// before delivered and deferred were added) reads 0 for the two, as SQLite
// reads it; a row stored before the checksum column was added (seven
// columns), or with NULL in it, has no checksum.
struct ScannedRow {
    int64_t id = 0;  // the cell's rowid
    // Filled only when the row is whole and `want_text` asked for them;
    // otherwise empty. The bytes exactly as stored.
    std::string from_id, body;
    int64_t created_at = 0, ttl_seconds = 0, delivered = 0, deferred = 0;
    std::optional<int64_t> checksum;
    // The cell, its record header and every overflow page were read (the
    // chain exactly as long as the payload, no page of it a hole or a page
    // of another structure), and every value has the type the table stores
    // (integers, and text for from_id and body). Values of a row that is
    // not whole are what could be read, and not to be trusted.
    bool whole = false;
    // Reached from the table's root through pages that all parsed, its id
    // within the bounds the interior cells above it give. False for a row
    // found on a leaf page outside the tree: its place in the table is not
    // proven (it may have been deleted, or moved since).
    bool in_tree = false;
    // Read on a leaf of the tree whose cell pointers lead off its cells (a
    // damaged cell count or pointer array): the leaf still gives the cells
    // they lead to, but nothing proves the rest of its bytes, and SQLite,
    // looking a key up through that array, may not reach them; only a
    // checksum proves what such a cell holds. (A leaf one key of which
    // breaks the order keeps its array, and SQLite finds its other rows
    // by key.)
    bool damaged_leaf = false;
    uint32_t leaf_page = 0;
};

// An inclusive run of ids.
using IdRun = std::pair<int64_t, int64_t>;

struct TableScan {
    uint32_t root = 0;  // the root walked; 0 when none was given or found
    // Every page of the table's tree reached and parsed, none a hole.
    bool tree_whole = false;
    // Tree pages (interior or leaf) that could not be used, ascending: a
    // hole, a page that cannot be read or does not parse as a page of the
    // table, a page whose keys lie outside the bounds its parent gives, one
    // deeper than SQLite allows, a page reached a second time or on the
    // freelist (then the page whose pointer led there), a pointer out of
    // range (the page holding it).
    std::vector<uint32_t> bad_pages;
    // The ids the unusable pages of the tree would hold, as the interior
    // cells above them bound them (ascending runs; an open end is the
    // lowest or highest int64): an id in a run that no row was found for
    // may still have existed.
    std::vector<IdRun> unreached_ids;
    // Page 1's schema, every other tree it names and the freelist were read
    // whole, and no page is claimed twice: only then is each page outside
    // all of them known to belong to none (not to be a freed page whose
    // rows were deleted). Always false with `tree_only`.
    bool others_whole = false;
    // The highest id any usable cell names: a row, an interior key, a row
    // found outside the tree.
    std::optional<int64_t> highest_id;
};

// Decides, once a row's state is read, whether its sender and body are
// read too (bodies of delivered rows are never needed).
using WantText = std::function<bool(int64_t id, bool delivered)>;
using OnRow = std::function<void(ScannedRow& row)>;

// One cell of a table leaf page of the messages table's shape, read from
// that page alone.
struct LeafRow {
    int64_t id = 0;  // the cell's rowid
    // Its delivered column, when the page itself holds it (a row of five
    // columns, from before the column was added, reads 0 as SQLite reads
    // it). A 0 or a 1, the marks the program stores, is held by the
    // record's header, which the page holds whatever the text's length;
    // another value is none when the record runs on to an overflow page
    // before it.
    std::optional<int64_t> delivered;
    uint64_t payload = 0;  // the record's length, its overflow included
    std::size_t cell = 0;  // where its cell starts on the page
    // Its stored checksum, when the page itself holds one.
    std::optional<int64_t> checksum;
    // Every value, when the whole record lies on the page (no overflow
    // page): `whole` is then true, `in_tree` false. None otherwise.
    std::optional<ScannedRow> values;
};

// Calls `row` for each cell of `page` (the bytes of page `number`, of which
// the first `usable` are used: the page size less the bytes reserved at the
// end of each page) when it parses as a table leaf page, and the cell as a
// row of the messages table: a record of 5 to 8 columns (an id NULL or
// integer, from_id and body text, integers after them, a last eighth column
// an integer or NULL) whose header lies on the page and whose values fill
// the payload exactly. Nothing else is read: no overflow page, no other
// page, no SQLite. Page 1's cells start after the database header. A page
// with a cell pointer outside its cell content area reads as no leaf,
// unless `stray_pointers` is SkipOne and that is the page's only such
// pointer, the area its header names lying within the usable bytes: then
// only that cell is passed over (a flipped pointer costs its own cell, not
// the page's others).
enum class StrayPointers { RejectPage, SkipOne };
void messages_leaf_rows(std::string_view page, uint32_t number, uint32_t usable,
                        const std::function<void(const LeafRow&)>& row,
                        StrayPointers stray_pointers = StrayPointers::RejectPage);

// The row whose cell starts at `cell_at` of the table leaf `page` (as for
// messages_leaf_rows) when its record runs on to overflow pages, read
// through the pages `overflow` gives: every value, when the chain reads
// whole (each page readable and no hole, none met twice, the chain exactly
// as long as the payload) and the record is of the messages table's shape
// (`whole` then true, `in_tree` false); `chain` is then its overflow pages
// in order. None otherwise, `chain` empty: a chain that does not read whole
// proves no page its own. `overflow` must have the page's size.
std::optional<ScannedRow> messages_leaf_row_overflowing(std::string_view page, uint32_t number,
                                                         uint32_t usable, std::size_t cell_at,
                                                         const PageSource& overflow,
                                                         std::vector<uint32_t>& chain);

// The id an `sqlite_sequence` row of `page` (as for messages_leaf_rows)
// names for the messages table: a cell of a table leaf page whose record
// is the text "messages" and an integer. None when the page holds none.
std::optional<int64_t> messages_sequence_on_page(std::string_view page, uint32_t number,
                                                 uint32_t usable);

// Walks the messages table whose root is `root` (found on page 1's schema
// table by name "messages" when root is 0; when the schema names no such
// table, its entry's page damaged while page 1 reads as the schema's, and
// the freelist was read whole, the
// root is told by the pages themselves: the one table b-tree page that no
// interior page names, that no other tree or the freelist holds, whose
// tree holds cells of the messages table's shape and reads whole, every
// leaf cell of that shape, past its holes; two such trees, or one not read
// whole, tell none, unless every other one lies within the bounds one of
// them gives a child that is no table page: see root_from_pages) and calls
// `row` once per cell,
// in tree order (ascending ids). Then, unless `tree_only`, calls it for the
// rows found outside the tree (in_tree false), in page order: every page
// neither reached from any tree on page 1's schema, nor on the freelist,
// nor an overflow page of a cell reached, that parses as a table leaf
// holding cells of the messages table's shape (a record of 5 to 8 columns:
// id NULL or integer, text, text, then integers, the eighth an integer or
// NULL); only such cells are
// passed on. A row found outside may share its id with a row of the tree
// (an older copy of it, on a page that left the tree without reaching the
// freelist); the caller decides between them. `row` may move the texts
// out of the row it is given. Page 1 is the one hole still read: its schema
// names the roots, which never move in a file without auto-vacuum (its
// freelist is then not used, and others_whole is false).
// No page content makes it crash or loop; time O(pages), memory two bits
// per page (four while the root is told from the pages), a few pages and
// one row.
//
// `root_elsewhere`, when given, is asked only where page 1's schema does
// not read whole and neither the pages nor a schema leaf moved within this
// image tell the root: the root a schema row found elsewhere (another
// version of a page) names, taken only if this image could hold it (a
// table page no tree or list holds, no interior page names and no other
// schema entry names, whose tree holds cells of the messages table's
// shape); 0 for none.
using RootElsewhere = std::function<uint32_t()>;
TableScan scan_messages_table(const PageSource& pages, uint32_t root, bool tree_only,
                              const WantText& want_text, const OnRow& row,
                              const RootElsewhere& root_elsewhere = {});

// The root that a table leaf page of the schema (`page`, as for
// messages_leaf_rows) names for the table "messages": every cell a row of
// the schema table whose type, name, table name and root lie on the page,
// its type one SQLite stores. None when the page is no such leaf, names no
// messages table, or names two roots for it.
std::optional<uint32_t> messages_root_on_schema_page(std::string_view page, uint32_t number,
                                                     uint32_t usable);

// The entries of the index of waiting rows (`messages_waiting`), read
// from its own pages as the schema on page 1 names its root, without
// SQLite: what the index lists where SQLite cannot read it through the
// schema (a damaged schema text). A page that is a hole is not used.
struct IndexListing {
    bool found = false;         // page 1's schema names the index
    bool whole = false;         // every page of its tree reached, every entry read
    std::vector<int64_t> ids;   // the ids its entries name, ascending, each once
};
IndexListing waiting_index_listing(const PageSource& pages);

// Whether looking row `id` up by its key from the messages table's root
// `root`, as SQLite does (at each interior page the first child whose key
// is at least `id`, else the right-most), leads to the leaf page `leaf`
// through pages whose headers parse, none of them a hole (a cell pointer
// past the page read within it, as SQLite reads it). A row found whole on
// such a leaf lies in the table's tree as SQLite reads it, even where a
// walk of the whole tree fails (a page reached twice, keys out of order).
bool key_leads_to(const PageSource& pages, uint32_t root, int64_t id, uint32_t leaf);

}  // namespace rook::sql
