#include "common/spool/recovery/table_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <string_view>
#include <utility>

#include "common/base/big_endian.h"
#include "common/spool/recovery/db_image.h"
#include "platform/file_io.h"

namespace rook::sql {

namespace fs = std::filesystem;

// The names of this file's own parts are kept apart from those of the
// other readers of SQLite's formats, which a batched build compiles with it.
namespace table_pages {
namespace {

// Page types, the first byte of a b-tree page's header.
constexpr uint8_t kIndexInterior = 2;
constexpr uint8_t kTableInterior = 5;
constexpr uint8_t kIndexLeaf = 10;
constexpr uint8_t kTableLeaf = 13;

// Whether `first`, a page's first byte, is a b-tree page's type.
bool btree_type(char first) {
    const auto type = static_cast<uint8_t>(first);
    return type == kIndexInterior || type == kTableInterior || type == kIndexLeaf ||
           type == kTableLeaf;
}

// SQLite refuses a tree deeper than this.
constexpr std::size_t kMaxDepth = 20;
// The longest record header read: a table of this program has at most 8
// columns (9 bytes of serial type each at most) and the schema table 5.
constexpr uint64_t kMaxRecordHeader = 128;
// The number of columns of the messages table, as first created and now
// (the last, the row's checksum, is missing in rows an older release
// stored before it existed).
constexpr std::size_t kOldestColumns = 5;
constexpr std::size_t kColumns = 8;
// The checksum's column.
constexpr std::size_t kChecksumColumn = 7;
// The longest schema name or type read; a longer one names no table here.
constexpr uint64_t kMaxSchemaName = 256;

constexpr std::string_view kDbMagic{"SQLite format 3\0", 16};
constexpr std::size_t kFirstPageHeader = 100;
// The lock bytes of a database file sit at this offset; the page holding
// them is never used.
constexpr uint64_t kLockByteOffset = uint64_t{1} << 30;

constexpr int64_t kLowestId = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighestId = std::numeric_limits<int64_t>::max();

uint32_t be16(std::string_view bytes, std::size_t at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return (uint32_t{p[0]} << 8) | p[1];
}

struct Varint {
    uint64_t value = 0;
    std::size_t length = 0;
};

// The varint at `at` in `bytes`; none when it runs past their end.
std::optional<Varint> varint_at(std::string_view bytes, std::size_t at) {
    uint64_t value = 0;
    for (std::size_t i = 0; i < 9; ++i) {
        if (at + i >= bytes.size()) return std::nullopt;
        const auto byte = static_cast<unsigned char>(bytes[at + i]);
        if (i == 8) return Varint{(value << 8) | byte, 9};
        value = (value << 7) | (byte & 0x7f);
        if ((byte & 0x80) == 0) return Varint{value, i + 1};
    }
    return std::nullopt;
}

// What page 1's header says, as far as the scan needs it.
struct Layout {
    uint32_t page_size = 0;
    uint32_t usable = 0;  // the page size less the bytes reserved at the end of each page
    uint32_t count = 0;
    uint32_t lock_page = 0;  // the page of the lock bytes; 0 when the image is shorter
    bool utf8 = true;        // text is stored as UTF-8 (any other encoding is not this program's)
    bool freelist_known = false;
    uint32_t free_trunk = 0;
    uint32_t free_pages = 0;
};

// The header of page 1 read, when it is one of a database of this page
// size. A hole on page 1 still tells the reserved bytes and the encoding,
// which never change after a file is made, but not the freelist.
Layout read_layout(const PageSource& pages, std::string& buffer) {
    Layout layout;
    layout.page_size = pages.page_size();
    layout.usable = layout.page_size;
    layout.count = pages.page_count();
    if (kLockByteOffset / layout.page_size < layout.count) {
        layout.lock_page = static_cast<uint32_t>(kLockByteOffset / layout.page_size) + 1;
    }
    if (layout.count == 0 || !pages.read(1, buffer) || buffer.size() < kFirstPageHeader ||
        std::string_view(buffer).substr(0, kDbMagic.size()) != kDbMagic ||
        db_page_size(buffer) != layout.page_size) {
        return layout;
    }
    const auto reserved = static_cast<unsigned char>(buffer[20]);
    if (layout.page_size - reserved >= 480) layout.usable = layout.page_size - reserved;
    const uint32_t encoding = be32(buffer, 56);
    layout.utf8 = encoding == 0 || encoding == 1;
    if (!pages.hole(1)) {
        layout.freelist_known = true;
        layout.free_trunk = be32(buffer, 32);
        layout.free_pages = be32(buffer, 36);
    }
    return layout;
}

// The payload bytes a cell keeps on its own page, the rest going to
// overflow pages: for a table leaf, or an index page (`table_leaf` false).
uint64_t local_bytes(uint64_t size, uint32_t usable, bool table_leaf) {
    const uint64_t u = usable;
    const uint64_t max_local = table_leaf ? u - 35 : (u - 12) * 64 / 255 - 23;
    if (size <= max_local) return size;
    const uint64_t min_local = (u - 12) * 32 / 255 - 23;
    const uint64_t k = min_local + (size - min_local) % (u - 4);
    return k <= max_local ? k : min_local;
}

// A b-tree page's header, its cell pointers checked.
struct BtreePage {
    uint8_t type = 0;
    std::size_t cells = 0;
    std::size_t pointers = 0;  // where the cell pointer array starts
    uint32_t right = 0;        // an interior page's right-most child
    bool interior() const { return type == kTableInterior || type == kIndexInterior; }
    bool table() const { return type == kTableInterior || type == kTableLeaf; }
    std::size_t cell(std::string_view page, std::size_t i) const {
        return be16(page, pointers + 2 * i);
    }
    // Where the cell content may start: past the pointer array.
    std::size_t content() const { return pointers + 2 * cells; }
};

// The header of `page` (page `number`) when it is a b-tree page whose
// cell pointer array lies within the usable bytes; the pointers themselves
// are not looked at.
std::optional<BtreePage> parse_page_header(std::string_view page, uint32_t number,
                                           uint32_t usable) {
    const std::size_t at = number == 1 ? kFirstPageHeader : 0;
    if (page.size() < usable || at + 8 > usable) return std::nullopt;
    BtreePage parsed;
    parsed.type = static_cast<uint8_t>(page[at]);
    if (!btree_type(page[at])) return std::nullopt;
    const std::size_t header = parsed.interior() ? 12 : 8;
    if (at + header > usable) return std::nullopt;
    parsed.cells = be16(page, at + 3);
    parsed.pointers = at + header;
    if (parsed.content() > usable) return std::nullopt;
    if (parsed.interior()) parsed.right = be32(page, at + 8);
    return parsed;
}

// The header of `page` (page `number`) when it is a b-tree page whose cell
// pointers all lie past the pointer array and within the usable bytes.
std::optional<BtreePage> parse_page(std::string_view page, uint32_t number, uint32_t usable) {
    auto parsed = parse_page_header(page, number, usable);
    if (!parsed) return std::nullopt;
    for (std::size_t i = 0; i < parsed->cells; ++i) {
        const std::size_t cell = parsed->cell(page, i);
        if (cell < parsed->content() || cell >= usable) return std::nullopt;
    }
    return parsed;
}

// A cell that holds a payload (a table leaf's, or any index page's).
struct PayloadCell {
    int64_t rowid = 0;  // a table leaf's
    uint64_t size = 0;
    std::string_view local;
    uint32_t overflow = 0;  // the first overflow page; 0 when there is none
};

// The cell at `at` of a page (its first `usable` bytes): a table leaf's
// (payload size, rowid, payload) or an index page's (payload size,
// payload, after a child pointer on an interior page). None when it runs
// past the usable bytes.
std::optional<PayloadCell> payload_cell(std::string_view page, std::size_t at, uint8_t type,
                                        uint32_t usable) {
    page = page.substr(0, usable);
    if (type == kIndexInterior) at += 4;
    const auto size = varint_at(page, at);
    if (!size) return std::nullopt;
    at += size->length;
    PayloadCell cell;
    cell.size = size->value;
    if (type == kTableLeaf) {
        const auto rowid = varint_at(page, at);
        if (!rowid) return std::nullopt;
        cell.rowid = static_cast<int64_t>(rowid->value);
        at += rowid->length;
    }
    const uint64_t local = local_bytes(cell.size, usable, type == kTableLeaf);
    const uint64_t on_page = local + (local < cell.size ? 4 : 0);
    if (at > page.size() || on_page > page.size() - at) return std::nullopt;
    cell.local = page.substr(at, static_cast<std::size_t>(local));
    if (local < cell.size) cell.overflow = be32(page, at + static_cast<std::size_t>(local));
    return cell;
}

// One bit per page.
class PageSet {
  public:
    explicit PageSet(uint32_t count) : bits_(static_cast<std::size_t>(count) / 64 + 1) {}
    bool has(uint32_t page) const { return ((bits_[page / 64] >> (page % 64)) & 1) != 0; }
    void add(uint32_t page) { bits_[page / 64] |= uint64_t{1} << (page % 64); }
    void remove(uint32_t page) { bits_[page / 64] &= ~(uint64_t{1} << (page % 64)); }

  private:
    std::vector<uint64_t> bits_;
};

// How an overflow chain's pages are taken.
enum class Chain {
    Claim,    // each must be readable, no hole, claimed by nothing yet; it is then claimed
    Checked,  // read again after a Claim read of the same chain checked them
};

// A cell's payload read from its start, forward: the part on the cell's
// own page, then each overflow page in turn (its first four bytes name the
// next one).
class Payload {
  public:
    Payload(const PageSource& pages, const Layout& layout, PageSet& claimed, std::string& buffer,
            Chain chain, const PayloadCell& cell)
        : pages_(pages),
          layout_(layout),
          claimed_(claimed),
          buffer_(buffer),
          chain_(chain),
          chunk_(cell.local),
          rest_(cell.size - cell.local.size()),
          next_(cell.overflow) {}

    // Appends the next `n` bytes to `out` (skips them when null). False
    // when the payload ends sooner or an overflow page cannot be used.
    bool take(uint64_t n, std::string* out) {
        while (n > 0) {
            if (chunk_.empty() && !load()) return false;
            const std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(n, chunk_.size()));
            if (out != nullptr) out->append(chunk_.substr(0, k));
            chunk_.remove_prefix(k);
            n -= k;
        }
        return true;
    }
    // Reads a varint.
    std::optional<uint64_t> take_varint(std::string& bytes) {
        for (std::size_t i = 0; i < 9; ++i) {
            if (!take(1, &bytes)) return std::nullopt;
            if (auto v = varint_at(bytes, 0)) return v->value;
        }
        return std::nullopt;
    }
    // Every byte was taken, and the chain ends with the last page read.
    bool ended() const { return chunk_.empty() && rest_ == 0 && next_ == 0; }
    // Gives back the pages this read claimed: a chain that did not read
    // whole proves none of them its own. A page copied over one of its
    // pages can lead it into another row's intact chain, which must still
    // read whole when its cell is met later.
    void give_back() {
        for (uint32_t page : taken_) claimed_.remove(page);
        taken_.clear();
    }
    // The overflow pages this read claimed, in chain order.
    const std::vector<uint32_t>& taken() const { return taken_; }

  private:
    bool load() {
        const uint32_t page = next_;
        if (rest_ == 0 || page == 0 || page > layout_.count) return false;
        if (chain_ == Chain::Claim && (claimed_.has(page) || pages_.hole(page))) return false;
        if (!pages_.read(page, buffer_) || buffer_.size() < layout_.usable) return false;
        next_ = be32(buffer_, 0);
        const uint64_t length = std::min<uint64_t>(rest_, layout_.usable - 4);
        // The page that holds the payload's last bytes: SQLite never reads
        // its next page's number, so one that names no page of any image (a
        // damaged byte) ends the chain, as a zero does. Unless its first
        // byte is a b-tree page's type: that page is then one copied over
        // the chain's last, not the payload's.
        if (length == rest_ && next_ > layout_.count && !btree_type(buffer_[0])) next_ = 0;
        // A b-tree page's first byte is its type, never 0: as a chain page
        // it names a next page far past any image, and is not claimed.
        if (next_ > layout_.count) return false;
        if (chain_ == Chain::Claim) {
            claimed_.add(page);
            taken_.push_back(page);
        }
        chunk_ = std::string_view(buffer_).substr(4, static_cast<std::size_t>(length));
        rest_ -= length;
        return true;
    }

    const PageSource& pages_;
    const Layout& layout_;
    PageSet& claimed_;
    std::string& buffer_;
    Chain chain_;
    std::string_view chunk_;  // bytes of the payload loaded and not yet taken
    uint64_t rest_;           // bytes of the payload after those
    uint32_t next_;           // the overflow page that holds them
    std::vector<uint32_t> taken_;  // the pages this read claimed
};

// The bytes of a value of serial type `type`; none for the reserved types.
std::optional<uint64_t> serial_bytes(uint64_t type) {
    constexpr uint64_t kFixed[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    if (type == 10 || type == 11) return std::nullopt;
    if (type >= 12) return (type - 12) / 2;
    return kFixed[type];
}
bool is_int(uint64_t type) {
    return (type >= 1 && type <= 6) || type == 8 || type == 9;
}
bool is_text(uint64_t type) {
    return type >= 13 && type % 2 == 1;
}

// The integer of serial type `type` stored in `bytes`.
int64_t int_value(std::string_view bytes, uint64_t type) {
    if (type == 8) return 0;
    if (type == 9) return 1;
    uint64_t value =
        !bytes.empty() && (static_cast<unsigned char>(bytes[0]) & 0x80) != 0 ? ~uint64_t{0} : 0;
    for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
    return static_cast<int64_t>(value);
}

// A record's header: its length and the serial types of its columns.
struct RecordHeader {
    uint64_t length = 0;
    std::vector<uint64_t> types;
    uint64_t body = 0;  // the bytes of the values the types name
};

// The header at the start of `bytes` (which hold it whole), with at most
// `max_columns` columns; none when it is malformed or holds more.
std::optional<RecordHeader> parse_record_header(std::string_view bytes, std::size_t max_columns) {
    const auto length = varint_at(bytes, 0);
    if (!length || length->value < length->length || length->value > kMaxRecordHeader ||
        length->value > bytes.size()) {
        return std::nullopt;
    }
    RecordHeader header;
    header.length = length->value;
    bytes = bytes.substr(0, static_cast<std::size_t>(header.length));
    for (std::size_t at = length->length; at < bytes.size();) {
        const auto type = varint_at(bytes, at);
        if (!type || header.types.size() == max_columns) return std::nullopt;
        const auto size = serial_bytes(type->value);
        // SQLite stores no value longer than 2^31 bytes.
        if (!size || *size > (uint64_t{1} << 31)) return std::nullopt;
        header.types.push_back(type->value);
        header.body += *size;
        at += type->length;
    }
    return header;
}

// Whether a record is a row of the messages table as stored: 5 to 8
// columns (an older row lacks the last ones), id NULL (the rowid stands for
// it) or an integer, from_id and body text, then integers, the checksum
// an integer or NULL, the values filling the payload exactly.
bool messages_shape(const RecordHeader& header, uint64_t payload_size) {
    const auto& t = header.types;
    if (t.size() < kOldestColumns || t.size() > kColumns ||
        header.length + header.body != payload_size) {
        return false;
    }
    if ((t[0] != 0 && !is_int(t[0])) || !is_text(t[1]) || !is_text(t[2])) return false;
    const auto integers_end =
        t.begin() + static_cast<std::ptrdiff_t>(std::min(t.size(), kChecksumColumn));
    if (!std::all_of(t.begin() + 3, integers_end, is_int)) return false;
    return t.size() <= kChecksumColumn || t[kChecksumColumn] == 0 || is_int(t[kChecksumColumn]);
}

// Reads a record's header through `payload`; `bytes` is scratch.
std::optional<RecordHeader> take_record_header(Payload& payload, std::size_t max_columns,
                                               std::string& bytes) {
    bytes.clear();
    const auto length = payload.take_varint(bytes);
    if (!length || *length > kMaxRecordHeader || *length < bytes.size() ||
        !payload.take(*length - bytes.size(), &bytes)) {
        return std::nullopt;
    }
    return parse_record_header(bytes, max_columns);
}

// Bounds on the keys of a table subtree: above `after` (unless
// `open_below`), at most `upto`.
struct Bounds {
    int64_t after = kLowestId;
    bool open_below = true;
    int64_t upto = kHighestId;
    bool holds(int64_t key) const { return (open_below || key > after) && key <= upto; }
};

// What a tree is walked for.
enum class Role {
    Schema,    // page 1's schema table: the roots it names are kept
    Messages,  // the messages table: its rows are passed on
    Table,     // another table: its pages are claimed
    Index,     // an index: its pages are claimed
};

struct SchemaEntry {
    bool index = false;
    bool messages = false;
    bool waiting_index = false;  // the index of waiting rows, `messages_waiting`
    uint32_t root = 0;
};

// The name of the index of waiting rows, as the spool's schema makes it.
constexpr std::string_view kWaitingIndex = "messages_waiting";

// Whether a name the schema holds names `name` as SQLite reads it: ASCII
// letters match either case.
bool names(std::string_view held, std::string_view name) {
    return std::equal(held.begin(), held.end(), name.begin(), name.end(), [](char a, char b) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

class Scanner {
  public:
    Scanner(const PageSource& pages, const WantText& want_text, const OnRow& on_row,
            const RootElsewhere& root_elsewhere = {})
        : pages_(pages),
          want_text_(want_text),
          on_row_(on_row),
          root_elsewhere_(root_elsewhere),
          layout_(read_layout(pages, page_)),
          claimed_(layout_.count),
          failed_(layout_.count),
          tree_named_(layout_.count) {}

    TableScan run(uint32_t root, bool tree_only) {
        const bool freelist_whole = walk_freelist();
        // A leaf of the schema's tree holding a cell that reads as no row
        // of the schema (another table's leaf swapped into its place) is
        // no whole schema: the leaf that stood there may have held the
        // messages table's entry.
        const bool schema_whole = walk_tree(1, Role::Schema) && schema_rows_whole_;
        bool others = schema_whole && freelist_whole;
        if (root == 0) {
            for (const auto& entry : schema_) {
                if (entry.messages) root = entry.root;
            }
            // Page 1 itself must have read as the schema's page: a first
            // page rebuilt in place of a lost one holds no schema, and its
            // freelist is no longer the file's.
            if (root == 0 && freelist_whole && claimed_.has(1)) root = root_from_pages();
            if (root == 0 && freelist_whole && claimed_.has(1) && !schema_whole) {
                root = root_from_moved_schema();
                if (root == 0 && root_elsewhere_) root = usable_root(root_elsewhere_());
            }
        }
        result_.root = root;
        result_.tree_whole = root != 0 && walk_tree(root, Role::Messages);
        if (root == 0) result_.unreached_ids.emplace_back(kLowestId, kHighestId);
        if (!tree_only) {
            for (const auto& entry : schema_) {
                if (entry.root == root) continue;
                others = walk_tree(entry.root, entry.index ? Role::Index : Role::Table) && others;
            }
            result_.others_whole = others && others_sound_;
            scan_outside();
        }
        std::sort(result_.bad_pages.begin(), result_.bad_pages.end());
        result_.bad_pages.erase(std::unique(result_.bad_pages.begin(), result_.bad_pages.end()),
                                result_.bad_pages.end());
        return std::move(result_);
    }

    // Reads page 1's schema, then the tree of the index of waiting rows it
    // names, and keeps the id of each of its entries.
    IndexListing run_listing() {
        walk_tree(1, Role::Schema);
        IndexListing out;
        const auto entry = std::find_if(schema_.begin(), schema_.end(),
                                        [](const SchemaEntry& e) { return e.waiting_index; });
        if (entry == schema_.end()) return out;
        out.found = true;
        std::vector<int64_t> ids;
        listing_ = &ids;
        listing_sound_ = true;
        const bool walked = walk_tree(entry->root, Role::Index);
        listing_ = nullptr;
        out.whole = walked && listing_sound_;
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        out.ids = std::move(ids);
        return out;
    }

  private:
    struct Child {
        uint32_t page = 0;
        Bounds bounds;
    };
    struct Level {
        uint32_t page = 0;
        std::vector<Child> children;
        std::size_t next = 0;
    };

    // Marks the freelist's trunk and leaf pages. A trunk that names more
    // leaves than a page holds, or a page out of range, ends the walk: it is
    // no trunk, and none of what it names is taken for free. True when the
    // whole list was read and its length is the one the header gives.
    bool walk_freelist() {
        if (!layout_.freelist_known) return false;
        const uint32_t most = layout_.usable / 4 - 2;
        uint64_t seen = 0;
        bool sound = true;
        for (uint32_t trunk = layout_.free_trunk; trunk != 0;) {
            if (trunk == 1 || trunk > layout_.count || claimed_.has(trunk) || pages_.hole(trunk) ||
                !pages_.read(trunk, page_)) {
                return false;
            }
            const uint32_t next = be32(page_, 0);
            const uint32_t leaves = be32(page_, 4);
            if (leaves > most || next > layout_.count) return false;
            for (uint32_t i = 0; i < leaves; ++i) {
                const uint32_t leaf = be32(page_, 8 + 4 * std::size_t{i});
                if (leaf <= 1 || leaf > layout_.count) return false;
            }
            claimed_.add(trunk);
            ++seen;
            for (uint32_t i = 0; i < leaves; ++i) {
                const uint32_t leaf = be32(page_, 8 + 4 * std::size_t{i});
                if (claimed_.has(leaf)) {
                    sound = false;
                } else {
                    claimed_.add(leaf);
                    ++seen;
                }
            }
            trunk = next;
        }
        return sound && seen == layout_.free_pages;
    }

    // The pages that an interior page no tree or list read so far holds
    // names as a child, and those an interior page of a tree read so far
    // names (a child its walk could not use among them, such as another
    // table's leaf swapped into the schema leaf's place): none of them is
    // the root of a tree. The freelist's pages are not asked: a freed page
    // keeps the bytes of what it was.
    PageSet children_named() {
        const uint32_t count = layout_.count;
        PageSet named = tree_named_;
        for (uint32_t number = 2; number <= count; ++number) {
            if (claimed_.has(number) || number == layout_.lock_page || pages_.hole(number) ||
                !pages_.read(number, page_)) {
                continue;
            }
            const auto page = parse_page(page_, number, layout_.usable);
            if (!page || !page->interior()) continue;
            for (std::size_t i = 0; i < page->cells; ++i) {
                const std::size_t at = page->cell(page_, i);
                if (at + 4 > layout_.usable) continue;
                const uint32_t to = be32(page_, at);
                if (to <= count) named.add(to);
            }
            if (page->right <= count) named.add(page->right);
        }
        return named;
    }

    // The root of the messages table told by the pages themselves, for a
    // schema that names none (the page holding its entry damaged): the one
    // table b-tree page that no interior page names as a child, that no
    // tree or list read so far holds and no schema entry names, whose tree
    // holds cells of the messages table's shape, and that tree reads
    // whole (every page of it that an intact source holds parses as a
    // table page, children in range, keys ascending within their bounds,
    // every leaf cell of that shape, no page reached twice; a hole, such as
    // a page past the end of a cut file, is passed over, as the walk of a
    // named root passes over it) but for children it could not use that
    // hold another page's bytes (no table page, another table's leaf, a
    // leaf of the table none of whose ids lies within the bounds its parent
    // gives it, or an interior page of the table whose ascending keys run
    // past those bounds: see tree_shape). Two such trees, or one that does not read whole but
    // for such children, or a page that two trees reach, prove nothing: 0.
    // But a tree whose every
    // id lies within the bounds an interior page of another such tree gives
    // a child it could not use is that child's pages moved away (a page of
    // the tree swapped with, or copied over by, a page of no tree), not a
    // root: the other tree, read whole but for the pages so moved, is the
    // table's. Nor is a page that the overflow chain of a leaf cell of such
    // a tree leads to a root (a leaf of the table copied over an overflow
    // page): SQLite reads it as that row's. The freelist must have
    // been read whole (and page 1 read as the schema's, so that the list is
    // the file's own), or a freed leaf could pass for a root. Two more bits
    // per page while it looks, and one for the overflow pages the trees'
    // rows lead to; time O(pages).
    uint32_t root_from_pages() {
        const uint32_t count = layout_.count;
        const PageSet named = children_named();
        PageSet walked(count);  // pages the trees looked at so far reach
        // Pages the overflow chains of those trees' leaf cells lead to.
        PageSet overflowed(count);
        std::vector<std::pair<uint32_t, TreeShape>> shaped;  // trees of the table's shape
        for (uint32_t number = 2; number <= count; ++number) {
            if (claimed_.has(number) || named.has(number) || number == layout_.lock_page ||
                pages_.hole(number) ||
                std::any_of(schema_.begin(), schema_.end(),
                            [&](const SchemaEntry& e) { return e.root == number; })) {
                continue;
            }
            if (!pages_.read(number, page_)) continue;
            const auto page = parse_page(page_, number, layout_.usable);
            if (!page || !page->table()) continue;
            TreeShape shape = tree_shape(number, walked, &overflowed);
            if (shape.shared) return 0;
            if (shape.rows == 0) continue;
            shaped.emplace_back(number, std::move(shape));
        }
        // Whether every id of `tree` lies within the bounds that `by` gives
        // a child it could not use.
        const auto moved_from = [](const TreeShape& tree, const TreeShape& by) {
            return std::any_of(by.lost.begin(), by.lost.end(), [&](const Bounds& b) {
                return b.holds(tree.first_id) && b.holds(tree.last_id);
            });
        };
        // The root these trees tell: the one tree, or the one that no
        // other's lost children account for, which must account for every
        // other one; whole but for the children whose pages moved.
        const auto tell = [&](const std::vector<std::pair<uint32_t, TreeShape>>& trees) -> uint32_t {
            if (trees.size() == 1) {
                return trees.front().second.whole_but_lost ? trees.front().first : 0;
            }
            uint32_t found = 0;
            for (const auto& tree : trees) {
                const bool moved = std::any_of(trees.begin(), trees.end(), [&](const auto& other) {
                    return other.first != tree.first && moved_from(tree.second, other.second);
                });
                if (moved) continue;
                if (found != 0) return 0;
                found = tree.first;
            }
            if (found == 0) return 0;
            const TreeShape& root = std::find_if(trees.begin(), trees.end(), [&](const auto& t) {
                                        return t.first == found;
                                    })->second;
            for (const auto& [number, shape] : trees) {
                if (number != found && !moved_from(shape, root)) return 0;
            }
            return root.whole_but_lost ? found : 0;
        };
        // A page that a row of one of these trees leads to as an overflow
        // page is that row's, as SQLite reads it: a table page standing
        // there (a leaf of the table copied over it) is no root. Only the
        // rows of the tree so told count for that: a chain of a page that
        // is no root (its overflow page number damaged, say) proves
        // nothing, and the trees are then told as they stand.
        std::vector<uint32_t> passed_over;
        std::vector<std::pair<uint32_t, TreeShape>> rest;
        for (const auto& tree : shaped) {
            if (overflowed.has(tree.first)) {
                passed_over.push_back(tree.first);
            } else {
                rest.push_back(tree);
            }
        }
        if (!passed_over.empty() && !rest.empty()) {
            if (const uint32_t root = tell(rest); root != 0) {
                PageSet reached(count);
                PageSet chained(count);
                tree_shape(root, reached, &chained);
                if (std::all_of(passed_over.begin(), passed_over.end(),
                                [&](uint32_t p) { return chained.has(p); })) {
                    return root;
                }
            }
        }
        return tell(shaped);
    }

    // The root of the messages table named by a leaf of the schema that
    // stands outside the schema's tree, for a schema tree that did not read
    // whole and names no messages table (its leaf holding that entry moved:
    // swapped with another page, it stands where that page belonged). The
    // leaf is a table leaf that no tree or list read so far holds, every
    // cell of it a whole schema row; such leaves must name one messages
    // table only, and its root must be a table page that no tree or list
    // holds, no interior page names as a child and no other schema entry
    // names, whose tree holds cells of the messages table's shape. A
    // table's root never moves in a file without auto-vacuum, so its own
    // schema row names it wherever the row's page now stands; the walk of
    // the tree then reads what it can, as for any named root. The freelist
    // must have been read whole (see root_from_pages). 0 when none or two
    // are named, or the root is no such page. Nothing is claimed.
    uint32_t root_from_moved_schema() {
        const uint32_t count = layout_.count;
        uint32_t named_root = 0;
        std::vector<SchemaEntry> entries;
        for (uint32_t number = 2; number <= count; ++number) {
            if (claimed_.has(number) || number == layout_.lock_page || pages_.hole(number) ||
                !pages_.read(number, page_)) {
                continue;
            }
            const auto page = parse_page(page_, number, layout_.usable);
            if (!page || page->type != kTableLeaf || page->cells == 0) continue;
            entries.clear();
            bool schema_leaf = true;
            for (std::size_t i = 0; i < page->cells && schema_leaf; ++i) {
                const auto cell =
                    payload_cell(page_, page->cell(page_, i), page->type, layout_.usable);
                schema_leaf = cell && schema_row(*cell, false, entries);
            }
            if (!schema_leaf) continue;
            for (const auto& entry : entries) {
                if (!entry.messages) continue;
                if (named_root != 0 && named_root != entry.root) return 0;
                named_root = entry.root;
            }
        }
        return usable_root(named_root);
    }

    // `named_root` when it can be the messages table's root that a schema
    // row outside this image's schema names: a table page that no tree or
    // list holds, no interior page names as a child and no other schema
    // entry names, whose tree holds cells of the messages table's shape;
    // else 0.
    uint32_t usable_root(uint32_t named_root) {
        const uint32_t count = layout_.count;
        if (named_root <= 1 || named_root > count || claimed_.has(named_root) ||
            named_root == layout_.lock_page || pages_.hole(named_root) ||
            std::any_of(schema_.begin(), schema_.end(),
                        [&](const SchemaEntry& e) { return e.root == named_root; })) {
            return 0;
        }
        if (children_named().has(named_root)) return 0;
        if (!pages_.read(named_root, page_)) return 0;
        const auto page = parse_page(page_, named_root, layout_.usable);
        if (!page || !page->table()) return 0;
        PageSet walked(count);
        if (tree_shape(named_root, walked).rows == 0) return 0;
        return named_root;
    }

    struct TreeShape {
        bool whole = true;
        bool shared = false;       // it reaches a page another tree (or itself) reached
        std::size_t rows = 0;      // leaf cells of the messages table's shape
        int64_t first_id = kHighestId;  // the lowest and highest ids of those cells
        int64_t last_id = kLowestId;
        // The bounds of each child an interior page of it names that cannot
        // be read, is no table page, is another table's leaf, is a leaf of
        // the table whose ids all lie outside the child's bounds or is an
        // interior page of the table whose ascending keys run past them (its
        // bytes another page's), and whether it reads whole but for them.
        std::vector<Bounds> lost;
        bool whole_but_lost = true;
    };

    // Reads the table tree from `root` without passing on or claiming
    // anything (see root_from_pages), marking in `walked` the pages it
    // reaches and, when given, in `overflowed` the pages the overflow
    // chains of its leaf cells lead to.
    TreeShape tree_shape(uint32_t root, PageSet& walked, PageSet* overflowed = nullptr) {
        TreeShape shape;
        struct Step {
            Child child;
            std::size_t depth = 0;
        };
        std::vector<Step> steps{{Child{root, {}}, 0}};
        while (!steps.empty() && !shape.shared) {
            const Step step = steps.back();
            steps.pop_back();
            const uint32_t number = step.child.page;
            if (number < 2 || number > layout_.count || number == layout_.lock_page ||
                claimed_.has(number)) {
                shape.whole = shape.whole_but_lost = false;
                continue;
            }
            if (walked.has(number)) {
                shape.shared = true;
                break;
            }
            walked.add(number);
            // A page no intact source holds tells nothing either way: the
            // walk reads on past it, as the walk of a named root does.
            if (pages_.hole(number)) continue;
            const auto page =
                pages_.read(number, page_) ? parse_page(page_, number, layout_.usable) : std::nullopt;
            if (!page || !page->table()) {
                shape.whole = false;
                if (step.depth == 0) {
                    shape.whole_but_lost = false;
                } else {
                    shape.lost.push_back(step.child.bounds);
                }
                continue;
            }
            Bounds below = step.child.bounds;
            if (page->interior()) {
                if (step.depth >= kMaxDepth) {
                    shape.whole = shape.whole_but_lost = false;
                    continue;
                }
                const std::size_t first = steps.size();
                bool parsed = true;
                for (std::size_t i = 0; i < page->cells && parsed; ++i) {
                    const std::size_t at = page->cell(page_, i);
                    const auto key =
                        at + 4 > layout_.usable
                            ? std::nullopt
                            : varint_at(std::string_view(page_).substr(0, layout_.usable), at + 4);
                    if (!key || !below.holds(static_cast<int64_t>(key->value))) {
                        parsed = false;
                        break;
                    }
                    const auto k = static_cast<int64_t>(key->value);
                    steps.push_back({Child{be32(page_, at), Bounds{below.after, below.open_below, k}},
                                     step.depth + 1});
                    below = Bounds{k, false, step.child.bounds.upto};
                }
                if (!parsed) {
                    steps.resize(first);
                    shape.whole = false;
                    // A child interior page whose keys all read and ascend
                    // but run past the bounds its parent gives it is
                    // another interior page of the table standing in the
                    // child's place (the root copied over one of its own
                    // children, say): its bytes are another page's, as for
                    // a child that is no table page. SQLite's search, too,
                    // reaches it only for the keys of those bounds.
                    if (step.depth != 0 && misplaced_interior(*page, step.child.bounds)) {
                        shape.lost.push_back(step.child.bounds);
                    } else {
                        shape.whole_but_lost = false;
                    }
                    continue;
                }
                steps.push_back({Child{page->right, below}, step.depth + 1});
                continue;
            }
            // A child leaf whose cells all read, none of the messages
            // table's shape, is another table's leaf standing in the
            // child's place (copied over it, or swapped with it): its bytes
            // are another page's, as for a child that is no table page.
            if (step.depth != 0 && other_table_leaf(*page)) {
                shape.whole = false;
                shape.lost.push_back(step.child.bounds);
                continue;
            }
            // So is a child leaf whose cells all read, of the messages
            // table's shape in ascending order, none within the bounds its
            // parent gives it: another leaf of the table copied over it
            // (or swapped with it).
            if (step.depth != 0 && misplaced_leaf(*page, step.child.bounds)) {
                shape.whole = false;
                shape.lost.push_back(step.child.bounds);
                continue;
            }
            for (std::size_t i = 0; i < page->cells; ++i) {
                const auto cell =
                    payload_cell(page_, page->cell(page_, i), page->type, layout_.usable);
                if (!cell || !below.holds(cell->rowid)) {
                    shape.whole = shape.whole_but_lost = false;
                    break;
                }
                below = Bounds{cell->rowid, false, step.child.bounds.upto};
                if (overflowed != nullptr) note_chain(*cell, *overflowed);
                if (messages_cell(*cell)) {
                    ++shape.rows;
                    shape.first_id = std::min(shape.first_id, cell->rowid);
                    shape.last_id = std::max(shape.last_id, cell->rowid);
                } else {
                    shape.whole = shape.whole_but_lost = false;
                }
            }
        }
        return shape;
    }

    // Walks the tree from `root` depth first, children in key order; true
    // when every page of it was reached and used. A page that cannot be used
    // is not claimed (unless something claimed it before), so the search
    // for rows outside the tree still looks at it.
    bool walk_tree(uint32_t root, Role role) {
        bool whole = enter(0, Child{root, {}}, role);
        while (!levels_.empty()) {
            Level& top = levels_.back();
            if (top.next == top.children.size()) {
                levels_.pop_back();
                continue;
            }
            const uint32_t from = top.page;
            const Child child = top.children[top.next++];
            whole = enter(from, child, role) && whole;
        }
        return whole;
    }

    // Enters the page `child` names (from the page `from`; 0 for a root):
    // an interior page's children are pushed for the walk, a leaf's cells
    // are used. False when the page cannot be used.
    bool enter(uint32_t from, const Child& child, Role role) {
        const auto fault = [&](uint32_t page) {
            if (role == Role::Messages) {
                if (page != 0 && (result_.bad_pages.empty() || result_.bad_pages.back() != page)) {
                    result_.bad_pages.push_back(page);
                }
                if (child.bounds.open_below || child.bounds.after < child.bounds.upto) {
                    add_unreached(child.bounds.open_below ? kLowestId : child.bounds.after + 1,
                                  child.bounds.upto);
                }
            }
            return false;
        };
        // A page found unusable: not read again however many pointers lead
        // to it.
        const auto unusable = [&](uint32_t page) {
            failed_.add(page);
            return fault(page);
        };
        const uint32_t number = child.page;
        if (number == 0 || number > layout_.count || number == layout_.lock_page) {
            return fault(from);
        }
        if (claimed_.has(number)) return fault(from != 0 ? from : number);
        if (failed_.has(number)) return fault(number);
        // Page 1's schema is read even from a hole, for the roots it names
        // (they never move in a file without auto-vacuum); nothing else it
        // says is trusted then.
        const bool hole = pages_.hole(number);
        const uint32_t part = hole && role == Role::Messages ? pages_.intact_part(number) : 0;
        if ((hole && role != Role::Schema && part == 0) || !pages_.read(number, page_)) {
            return unusable(number);
        }
        if (part > 0) {
            // Only its first bytes are intact: the children they name (an
            // interior page's) are walked, or the rows whose cells lie
            // wholly in them read (a leaf's); the page counts as unusable.
            claimed_.add(number);
            if (!enter_part(child, number, part)) read_part(child, number, part);
            return fault(number);
        }
        if (hole) others_sound_ = false;
        const auto page = parse_page(page_, number, layout_.usable);
        if (!page && role == Role::Messages && read_loose(child, number)) {
            claimed_.add(number);
            return fault(number);
        }
        if (!page && role == Role::Messages && enter_loose(child, number)) {
            // Every child it names is walked: the ids none of them holds
            // are told unreached by the children that fail, not by it.
            claimed_.add(number);
            if (result_.bad_pages.empty() || result_.bad_pages.back() != number) {
                result_.bad_pages.push_back(number);
            }
            return false;
        }
        if (!page && role == Role::Schema && read_loose_schema(number)) {
            claimed_.add(number);
            others_sound_ = false;
            return false;
        }
        if (!page || page->table() != (role != Role::Index)) return unusable(number);
        if (page->interior()) {
            if (levels_.size() >= kMaxDepth) return unusable(number);
            Level level{number, {}, 0};
            level.children.reserve(page->cells + 1);
            Bounds below = child.bounds;  // the bounds of the next child
            for (std::size_t i = 0; i < page->cells; ++i) {
                const std::size_t at = page->cell(page_, i);
                if (at + 4 > layout_.usable) return unusable(number);
                const uint32_t to = be32(page_, at);
                if (!page->table()) {
                    level.children.push_back({to, {}});
                    continue;
                }
                const auto key =
                    varint_at(std::string_view(page_).substr(0, layout_.usable), at + 4);
                if (!key) return unusable(number);
                const auto k = static_cast<int64_t>(key->value);
                if (!below.holds(k)) return unusable(number);
                level.children.push_back({to, Bounds{below.after, below.open_below, k}});
                below = Bounds{k, false, child.bounds.upto};
            }
            level.children.push_back({page->right, below});
            claimed_.add(number);
            for (const Child& named : level.children) {
                if (named.page <= layout_.count) tree_named_.add(named.page);
            }
            if (role == Role::Messages && !below.open_below) note_id(below.after);
            if (role == Role::Index && !claim_cells(*page)) others_sound_ = false;
            levels_.push_back(std::move(level));
            return true;
        }
        if (page->table()) {
            // The rowids ascend within the bounds the parent gives.
            Bounds below = child.bounds;
            std::size_t rows = 0;  // cells of the messages table's shape
            for (std::size_t i = 0; i < page->cells; ++i) {
                const auto cell =
                    payload_cell(page_, page->cell(page_, i), page->type, layout_.usable);
                if ((!cell || !below.holds(cell->rowid)) && role == Role::Messages &&
                    read_disordered(child, number, *page)) {
                    claimed_.add(number);
                    return fault(number);
                }
                if (!cell || !below.holds(cell->rowid)) return unusable(number);
                below = Bounds{cell->rowid, false, child.bounds.upto};
                rows += messages_cell(*cell) ? 1 : 0;
            }
            // A leaf of another table where the messages table's tree
            // leads (none of its cells of that shape), or one of the
            // messages table where another table's tree leads: a damaged
            // or moved page led there, and the leaf is left for the search
            // outside the trees.
            // So is a leaf of the messages table where the schema's tree
            // leads: no schema row has that shape, and its rows are the
            // table's, for the walk of its tree or the search outside it.
            if ((role == Role::Messages && page->cells > 0 && rows == 0) ||
                ((role == Role::Table || role == Role::Schema) && rows > 0)) {
                return unusable(number);
            }
        }
        claimed_.add(number);
        switch (role) {
            case Role::Messages:
                for (std::size_t i = 0; i < page->cells; ++i) {
                    pass_row(*payload_cell(page_, page->cell(page_, i), page->type, layout_.usable),
                             true, number);
                }
                break;
            case Role::Schema:
                for (std::size_t i = 0; i < page->cells; ++i) {
                    read_schema_row(
                        *payload_cell(page_, page->cell(page_, i), page->type, layout_.usable));
                }
                break;
            case Role::Table:
            case Role::Index:
                if (!claim_cells(*page)) others_sound_ = false;
                break;
        }
        return true;
    }

    // Pushes for the walk the children of an interior page of the messages
    // table (in `page_`, from `child`) whose header and cell pointers lie
    // wholly in its first `part` bytes, the only ones intact: the right-most
    // child its header names, and each child whose cell lies in those bytes,
    // each within the keys of the intact cells around it (a lost cell's
    // key bounds nothing). False when it is no such page.
    bool enter_part(const Child& child, uint32_t number, uint32_t part) {
        const auto page = parse_page(page_, number, layout_.usable);
        if (!page || page->type != kTableInterior || page->content() > part) return false;
        if (levels_.size() >= kMaxDepth) return true;
        const std::string_view intact = std::string_view(page_).substr(0, part);
        Level level{number, {}, 0};
        Bounds below = child.bounds;
        for (std::size_t i = 0; i < page->cells; ++i) {
            const std::size_t at = page->cell(page_, i);
            const auto key = at + 4 < part ? varint_at(intact, at + 4) : std::nullopt;
            if (!key) continue;
            const auto k = static_cast<int64_t>(key->value);
            if (!below.holds(k)) return true;
            level.children.push_back({be32(page_, at), Bounds{below.after, below.open_below, k}});
            below = Bounds{k, false, child.bounds.upto};
        }
        level.children.push_back({page->right, below});
        levels_.push_back(std::move(level));
        return true;
    }

    // Passes on the rows of a leaf of the messages table (in `page_`, from
    // `child`) whose header, cell pointers and cells lie wholly in its
    // first `part` bytes, the only ones intact; their ids ascend within
    // the bounds its parent gives.
    void read_part(const Child& child, uint32_t number, uint32_t part) {
        const auto page = parse_page(page_, number, layout_.usable);
        if (!page || page->type != kTableLeaf || page->content() > part) return;
        const std::string_view intact = std::string_view(page_).substr(0, part);
        std::vector<PayloadCell> cells;
        for (std::size_t i = 0; i < page->cells; ++i) {
            const auto cell =
                payload_cell(intact, page->cell(page_, i), page->type, layout_.usable);
            if (cell) cells.push_back(*cell);  // none when it runs past the intact bytes
        }
        pass_ascending(child, number, cells, false);
    }

    // Passes on `cells`, of the leaf `number` of the messages table reached
    // from `child`, as rows of the tree, when their ids ascend within the
    // bounds its parent gives; none when they do not. `damaged`: the
    // leaf's cell pointers lead off its cells (see ScannedRow::damaged_leaf).
    void pass_ascending(const Child& child, uint32_t number, const std::vector<PayloadCell>& cells,
                        bool damaged) {
        Bounds below = child.bounds;
        for (const auto& cell : cells) {
            if (!below.holds(cell.rowid)) return;
            below = Bounds{cell.rowid, false, child.bounds.upto};
        }
        for (const auto& cell : cells) pass_row(cell, true, number, damaged);
    }

    // Passes on the rows of a leaf of the messages table (in `page_`, from
    // `child`) whose ids do not ascend within the bounds its parent gives,
    // or one of whose cells does not parse or is not of the table's shape,
    // where one cell alone breaks the order or the shape (a damaged key, or
    // a damaged pointer to that cell): every other cell, each of the
    // table's shape, as rows of the tree. That cell's row is not read; its
    // id is wrong or its bytes are not a row. False when no single cell, or
    // more than one, can be the one left out: which cell is damaged is then
    // unknown, and the page counts as unusable.
    bool read_disordered(const Child& child, uint32_t number, const BtreePage& page) {
        if (page.type != kTableLeaf) return false;
        std::vector<std::optional<PayloadCell>> cells;
        cells.reserve(page.cells);
        std::optional<std::size_t> misshapen;  // the one cell not of the table's shape
        for (std::size_t i = 0; i < page.cells; ++i) {
            auto cell = payload_cell(page_, page.cell(page_, i), page.type, layout_.usable);
            if (!cell || !messages_cell(*cell)) {
                if (misshapen) return false;
                misshapen = i;
                cell.reset();
            }
            cells.push_back(cell);
        }
        const auto ascend_without = [&](std::size_t left_out) {
            Bounds below = child.bounds;
            for (std::size_t i = 0; i < cells.size(); ++i) {
                if (i == left_out) continue;
                if (!cells[i] || !below.holds(cells[i]->rowid)) return false;
                below = Bounds{cells[i]->rowid, false, child.bounds.upto};
            }
            return true;
        };
        std::optional<std::size_t> left_out;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (!ascend_without(i)) continue;
            if (left_out) return false;
            left_out = i;
        }
        if (!left_out) return false;
        for (std::size_t i = 0; i < cells.size(); ++i) {
            if (i != *left_out) pass_row(*cells[i], true, number);
        }
        return true;
    }

    // The cells of a table leaf (in `page_`, page `number`) whose header
    // parses but some of whose cell pointers lead off the page (a damaged
    // pointer array): the cells they lead to, a pointer past the page
    // taken, as SQLite takes it, as its offset within the page (a damaged
    // high bit). A pointer that repeats one before it is passed over: one
    // cell is one row, and a cell count grown by damage reads stale slots
    // past the array, which repeat pointers it holds. Nothing when the page
    // is no such leaf.
    std::optional<std::vector<PayloadCell>> loose_cells(uint32_t number) {
        const auto page = parse_page_header(page_, number, layout_.usable);
        if (!page || page->type != kTableLeaf) return std::nullopt;
        std::vector<PayloadCell> cells;
        std::vector<bool> taken(layout_.usable, false);
        for (std::size_t i = 0; i < page->cells; ++i) {
            const std::size_t cell_at = page->cell(page_, i) & (layout_.page_size - 1);
            if (cell_at < page->content() || cell_at >= layout_.usable || taken[cell_at]) continue;
            taken[cell_at] = true;
            if (const auto cell = payload_cell(page_, cell_at, page->type, layout_.usable)) {
                cells.push_back(*cell);
            }
        }
        return cells;
    }

    // Passes on the rows of a leaf of the messages table (in `page_`, from
    // `child`) with a damaged pointer array (see loose_cells): those of the
    // table's shape, their ids ascending within the bounds its parent gives.
    // False when the page is no such leaf; it then counts as unusable.
    bool read_loose(const Child& child, uint32_t number) {
        auto cells = loose_cells(number);
        if (!cells) return false;
        std::erase_if(*cells, [](const PayloadCell& cell) { return !messages_cell(cell); });
        pass_ascending(child, number, *cells, true);
        return true;
    }

    // Pushes for the walk the children of an interior page of the messages
    // table (in `page_`, from `child`) whose header parses but some of
    // whose cell pointers lead off the page (a damaged high bit): each cell
    // at its pointer taken, as SQLite takes it, as its offset within the
    // page, so the walk reaches every page SQLite's search of the tree
    // reaches. Every cell must then lie past the pointer array with its
    // key ascending within the bounds its parent gives. False when the page
    // is no such page; it then counts as unusable.
    bool enter_loose(const Child& child, uint32_t number) {
        const auto page = parse_page_header(page_, number, layout_.usable);
        if (!page || page->type != kTableInterior || levels_.size() >= kMaxDepth) return false;
        const std::string_view usable = std::string_view(page_).substr(0, layout_.usable);
        Level level{number, {}, 0};
        level.children.reserve(page->cells + 1);
        Bounds below = child.bounds;
        for (std::size_t i = 0; i < page->cells; ++i) {
            const std::size_t at = page->cell(page_, i) & (layout_.page_size - 1);
            if (at < page->content() || at + 4 > layout_.usable) return false;
            const auto key = varint_at(usable, at + 4);
            if (!key) return false;
            const auto k = static_cast<int64_t>(key->value);
            if (!below.holds(k)) return false;
            level.children.push_back({be32(page_, at), Bounds{below.after, below.open_below, k}});
            below = Bounds{k, false, child.bounds.upto};
        }
        level.children.push_back({page->right, below});
        if (!below.open_below) note_id(below.after);
        levels_.push_back(std::move(level));
        return true;
    }

    // Keeps the roots that the rows of a leaf of the schema (in `page_`)
    // with a damaged pointer array name (see loose_cells), so the schema
    // reads as SQLite reads it. False when the page is no such leaf; it then
    // counts as unusable.
    bool read_loose_schema(uint32_t number) {
        const auto cells = loose_cells(number);
        if (!cells) return false;
        for (const PayloadCell& cell : *cells) read_schema_row(cell);
        return true;
    }

    // Claims the overflow pages of every cell of a page of another table or
    // an index (in `page_`); false when a cell or its chain cannot be read.
    bool claim_cells(const BtreePage& page) {
        if (page.type == kTableInterior) return true;  // its cells hold no payload
        bool sound = true;
        for (std::size_t i = 0; i < page.cells; ++i) {
            const auto cell = payload_cell(page_, page.cell(page_, i), page.type, layout_.usable);
            if (!cell) {
                sound = false;
                listing_sound_ = false;
                continue;
            }
            if (listing_ != nullptr) {
                if (const auto id = waiting_entry(*cell)) {
                    listing_->push_back(*id);
                } else {
                    listing_sound_ = false;
                }
            }
            if (cell->overflow == 0) continue;
            Payload payload(pages_, layout_, claimed_, overflow_, Chain::Claim, *cell);
            sound = payload.take(cell->size, nullptr) && payload.ended() && sound;
        }
        return sound;
    }

    // The id an entry of the index of waiting rows names: a record of two
    // integers (the indexed id, then the rowid), equal, wholly on its page.
    static std::optional<int64_t> waiting_entry(const PayloadCell& cell) {
        if (cell.overflow != 0 || cell.size != cell.local.size()) return std::nullopt;
        const auto header = parse_record_header(cell.local, 2);
        if (!header || header->types.size() != 2 || header->length + header->body != cell.size ||
            !is_int(header->types[0]) || !is_int(header->types[1])) {
            return std::nullopt;
        }
        const auto at = static_cast<std::size_t>(header->length);
        const auto first = static_cast<std::size_t>(*serial_bytes(header->types[0]));
        const std::string_view values = cell.local.substr(at);
        const int64_t id = int_value(values.substr(0, first), header->types[0]);
        const int64_t rowid = int_value(values.substr(first), header->types[1]);
        if (id != rowid) return std::nullopt;
        return rowid;
    }

    // Keeps the root that one row of the schema table names.
    void read_schema_row(const PayloadCell& cell) {
        if (!schema_row(cell, true, schema_)) others_sound_ = schema_rows_whole_ = false;
    }

    // Reads one row of the schema table, its overflow pages claimed (given
    // back unless `keep`), and adds the table or index it names to `into`.
    // False when it is no whole row of that table, or a second messages
    // table.
    bool schema_row(const PayloadCell& cell, bool keep, std::vector<SchemaEntry>& into) {
        Payload payload(pages_, layout_, claimed_, overflow_, Chain::Claim, cell);
        const bool read = read_schema_entry(payload, cell, into);
        if (!keep) payload.give_back();
        return read;
    }

    bool read_schema_entry(Payload& payload, const PayloadCell& cell,
                           std::vector<SchemaEntry>& into) {
        const auto header = take_record_header(payload, 5, scratch_);
        if (!header || header->types.size() != 5 || !is_text(header->types[0]) ||
            !is_text(header->types[1]) || !is_text(header->types[2]) || !is_int(header->types[3]) ||
            header->length + header->body != cell.size) {
            return false;
        }
        const auto& t = header->types;
        std::string type;
        std::string name;
        const uint64_t type_bytes = *serial_bytes(t[0]);
        const uint64_t name_bytes = *serial_bytes(t[1]);
        scratch_.clear();
        if (!payload.take(type_bytes, type_bytes <= kMaxSchemaName ? &type : nullptr) ||
            !payload.take(name_bytes, name_bytes <= kMaxSchemaName ? &name : nullptr) ||
            !payload.take(*serial_bytes(t[2]), nullptr) ||
            !payload.take(*serial_bytes(t[3]), &scratch_)) {
            return false;
        }
        const int64_t root = int_value(scratch_, t[3]);
        // The rest (its SQL text), so that every overflow page is claimed.
        const uint64_t rest = cell.size - header->length - type_bytes - name_bytes -
                              *serial_bytes(t[2]) - *serial_bytes(t[3]);
        const bool whole = payload.take(rest, nullptr) && payload.ended();
        if ((type != "table" && type != "index") || root == 0) return whole;  // a view, a trigger
        if (root == 1 || root < 0 || root > layout_.count) return false;
        const bool messages = type == "table" && names(name, "messages");
        if (messages && std::any_of(into.begin(), into.end(),
                                    [](const SchemaEntry& e) { return e.messages; })) {
            return false;  // one table of the name only
        }
        into.push_back({type == "index", messages, type == "index" && names(name, kWaitingIndex),
                        static_cast<uint32_t>(root)});
        return whole;
    }

    // Reads one row of the messages table and passes it on (`damaged`: its
    // leaf's cell pointers lead off its cells, see ScannedRow::damaged_leaf).
    void pass_row(const PayloadCell& cell, bool in_tree, uint32_t leaf, bool damaged = false) {
        // One row's room, its texts' capacity kept from one row to the next.
        ScannedRow& row = row_;
        row.from_id.clear();
        row.body.clear();
        row.id = cell.rowid;
        row.in_tree = in_tree;
        row.damaged_leaf = damaged;
        row.leaf_page = leaf;
        note_id(row.id);
        // Reads the record's header and the row's state through `from`, the
        // state cleared first: whether the row reads whole.
        std::optional<RecordHeader> header;
        const auto read_whole = [&](Payload& from) {
            row.created_at = row.ttl_seconds = row.delivered = row.deferred = 0;
            row.checksum.reset();
            header = take_record_header(from, kColumns, scratch_);
            return header && messages_shape(*header, cell.size) && layout_.utf8 &&
                   read_state(from, *header, row) && from.ended();
        };
        Payload payload(pages_, layout_, claimed_, overflow_, Chain::Claim, cell);
        row.whole = read_whole(payload);
        // A leaf outside the tree copied over another page (whole, or but
        // for a byte of a mark) holds the same cell, leading into the same
        // overflow chain: the copy met first claimed it, read whole, and
        // this cell of the same row, the same length, is read from those
        // pages again. Each is a reading of the row, with its own mark.
        const auto shared = outside_chains_.find(cell.overflow);
        if (!row.whole && !in_tree && cell.overflow != 0 && shared != outside_chains_.end() &&
            shared->second == std::make_pair(cell.rowid, cell.size)) {
            payload.give_back();
            Payload again(pages_, layout_, claimed_, overflow_, Chain::Checked, cell);
            row.whole = read_whole(again);
        }
        if (row.whole && !in_tree && cell.overflow != 0) {
            outside_chains_.emplace(cell.overflow, std::make_pair(cell.rowid, cell.size));
        }
        if (row.whole && want_text_(row.id, row.delivered != 0)) {
            Payload again(pages_, layout_, claimed_, overflow_, Chain::Checked, cell);
            const auto& t = header->types;
            const uint64_t from_bytes = *serial_bytes(t[1]);
            const uint64_t body_bytes = *serial_bytes(t[2]);
            row.from_id.reserve(static_cast<std::size_t>(from_bytes));
            row.body.reserve(static_cast<std::size_t>(body_bytes));
            if (!again.take(header->length + *serial_bytes(t[0]), nullptr) ||
                !again.take(from_bytes, &row.from_id) || !again.take(body_bytes, &row.body)) {
                row.whole = false;
                row.from_id.clear();
                row.body.clear();
            }
        }
        if (!row.whole) payload.give_back();
        on_row_(row);
    }

    // Reads the integer columns of a row of the messages shape, skipping
    // the texts; the columns an older row lacks read 0 (no checksum).
    bool read_state(Payload& payload, const RecordHeader& header, ScannedRow& row) {
        const auto& t = header.types;
        if (!payload.take(*serial_bytes(t[0]) + *serial_bytes(t[1]) + *serial_bytes(t[2]),
                          nullptr)) {
            return false;
        }
        int64_t* columns[] = {&row.created_at, &row.ttl_seconds, &row.delivered, &row.deferred};
        for (std::size_t i = 3; i < t.size(); ++i) {
            scratch_.clear();
            if (!payload.take(*serial_bytes(t[i]), &scratch_)) return false;
            if (i == kChecksumColumn) {
                if (t[i] != 0) row.checksum = int_value(scratch_, t[i]);
            } else {
                *columns[i - 3] = int_value(scratch_, t[i]);
            }
        }
        return true;
    }

    // Whether a cell's record header, which must lie on its own page, is
    // of the messages table's shape.
    static bool messages_cell(const PayloadCell& cell) {
        const auto header = parse_record_header(cell.local, kColumns);
        return header && messages_shape(*header, cell.size);
    }

    // Whether `page`, a table leaf in `page_`, holds cells that all read,
    // none of them of the messages table's shape: another table's leaf.
    bool other_table_leaf(const BtreePage& page) const {
        if (page.type != kTableLeaf || page.cells == 0) return false;
        for (std::size_t i = 0; i < page.cells; ++i) {
            const auto cell = payload_cell(page_, page.cell(page_, i), page.type, layout_.usable);
            if (!cell || messages_cell(*cell)) return false;
        }
        return true;
    }

    // Whether `page`, a table leaf in `page_`, holds cells that all read,
    // all of the messages table's shape with ascending ids, none of them
    // within `bounds`: another leaf of the table standing where a child
    // with those bounds belonged.
    bool misplaced_leaf(const BtreePage& page, const Bounds& bounds) const {
        if (page.type != kTableLeaf || page.cells == 0) return false;
        Bounds order;
        for (std::size_t i = 0; i < page.cells; ++i) {
            const auto cell = payload_cell(page_, page.cell(page_, i), page.type, layout_.usable);
            if (!cell || !messages_cell(*cell) || !order.holds(cell->rowid) ||
                bounds.holds(cell->rowid)) {
                return false;
            }
            order = Bounds{cell->rowid, false, kHighestId};
        }
        return true;
    }

    // Marks in `pages` the overflow pages the chain of `cell` leads to, as
    // SQLite follows it: each page's first four bytes name the next, for as
    // many pages as the payload needs. A page of the chain that is not
    // read, or whose first byte is a b-tree page's type (a page copied over
    // it), is marked and ends the chain.
    void note_chain(const PayloadCell& cell, PageSet& pages) {
        if (cell.overflow == 0 || cell.size <= cell.local.size()) return;
        const uint64_t each = layout_.usable - 4;
        uint64_t left = cell.size - cell.local.size();
        for (uint32_t next = cell.overflow; next >= 2 && next <= layout_.count && !pages.has(next);) {
            pages.add(next);
            if (left <= each) break;
            left -= each;
            if (pages_.hole(next) || !pages_.read(next, chain_) || btree_type(chain_[0])) break;
            next = be32(chain_, 0);
        }
    }

    // Whether `page`, a table interior page in `page_`, holds cells whose
    // keys all read and ascend, not all of them within `bounds`: another
    // interior page of the table standing where a child with those bounds
    // belonged.
    bool misplaced_interior(const BtreePage& page, const Bounds& bounds) const {
        if (page.type != kTableInterior || page.cells == 0) return false;
        const std::string_view usable = std::string_view(page_).substr(0, layout_.usable);
        Bounds order;
        bool outside = false;
        for (std::size_t i = 0; i < page.cells; ++i) {
            const std::size_t at = page.cell(page_, i);
            const auto key = at + 4 > layout_.usable ? std::nullopt : varint_at(usable, at + 4);
            if (!key) return false;
            const auto k = static_cast<int64_t>(key->value);
            if (!order.holds(k)) return false;
            outside = outside || !bounds.holds(k);
            order = Bounds{k, false, kHighestId};
        }
        return outside;
    }

    // Passes on, in page order, the rows of the messages shape found on
    // table leaf pages that nothing claimed.
    void scan_outside() {
        for (uint32_t number = 1; number <= layout_.count; ++number) {
            if (claimed_.has(number) || number == layout_.lock_page || pages_.hole(number) ||
                !pages_.read(number, page_)) {
                continue;
            }
            const auto page = parse_page(page_, number, layout_.usable);
            if (!page || page->type != kTableLeaf) continue;
            for (std::size_t i = 0; i < page->cells; ++i) {
                const auto cell =
                    payload_cell(page_, page->cell(page_, i), page->type, layout_.usable);
                if (!cell) continue;
                // The header must lie on the page itself to tell the
                // cell's shape before any other page is claimed for it.
                if (!messages_cell(*cell)) continue;
                pass_row(*cell, false, number);
            }
        }
    }

    // Adds a run of ids to those unreached, joined to the last run where
    // they meet (the walk meets them in ascending order).
    void add_unreached(int64_t first, int64_t last) {
        auto& runs = result_.unreached_ids;
        if (!runs.empty() && first >= runs.back().first &&
            (runs.back().second == kHighestId || first <= runs.back().second + 1)) {
            runs.back().second = std::max(runs.back().second, last);
            return;
        }
        runs.emplace_back(first, last);
    }

    void note_id(int64_t id) {
        result_.highest_id = std::max(result_.highest_id.value_or(kLowestId), id);
    }

    const PageSource& pages_;
    const WantText& want_text_;
    const OnRow& on_row_;
    const RootElsewhere& root_elsewhere_;
    std::string page_;      // the page being walked
    std::string overflow_;  // the overflow page being read
    std::string chain_;     // an overflow page read while a tree's shape is looked at
    std::string scratch_;   // a record header or an integer
    Layout layout_;
    PageSet claimed_;  // pages of a tree, the freelist or a chain read
    PageSet failed_;   // pages a tree walk found unusable
    // Pages an interior page of a tree walked so far names as a child,
    // whether or not the walk could use them: none of them is a root.
    PageSet tree_named_;
    // The overflow chains that rows read whole on leaves outside the tree
    // claimed, by first page: the row's id and payload length.
    std::map<uint32_t, std::pair<int64_t, uint64_t>> outside_chains_;
    std::vector<Level> levels_;
    std::vector<SchemaEntry> schema_;
    bool others_sound_ = true;
    bool schema_rows_whole_ = true;  // every cell the schema's walk read was a schema row
    // While the index of waiting rows is walked: the ids of its entries,
    // and whether every one of them read as such an entry.
    std::vector<int64_t>* listing_ = nullptr;
    bool listing_sound_ = true;
    TableScan result_;
    ScannedRow row_;
};

}  // namespace
}  // namespace table_pages

FilePages::FilePages(platform::UniqueFd fd, uint32_t page_size, uint32_t page_count,
                     std::vector<uint32_t> holes)
    : fd_(std::move(fd)), page_size_(page_size), page_count_(page_count), holes_(std::move(holes)) {
    std::sort(holes_.begin(), holes_.end());
}

Result<FilePages> FilePages::make(const fs::path& file, uint32_t page_size,
                                  std::vector<uint32_t> holes, uint32_t part_page,
                                  uint32_t part_bytes) {
    if (!is_valid_page_size(page_size)) {
        return err("not a page size SQLite allows: " + std::to_string(page_size));
    }
    auto fd = platform::open_regular_for_read(file, platform::LastLink::Refuse);
    if (!fd) return err("cannot read " + file.string() + ": " + fd.error().message());
    struct stat st {};
    if (::fstat(fd.value().get(), &st) != 0) {
        return err("cannot read " + file.string() + ": " + platform::last_error().message());
    }
    const uint64_t pages = static_cast<uint64_t>(st.st_size) / page_size;
    const auto count = static_cast<uint32_t>(std::min<uint64_t>(pages, 0xfffffffe));
    FilePages made(std::move(fd).value(), page_size, count, std::move(holes));
    made.part_page_ = part_page;
    made.part_bytes_ = std::min(part_bytes, page_size);
    return made;
}

bool FilePages::hole(uint32_t page) const {
    return std::binary_search(holes_.begin(), holes_.end(), page);
}

bool FilePages::read(uint32_t page, std::string& out) const {
    if (page == 0 || page > page_count_) return false;
    out.resize(page_size_);
    const auto got =
        platform::read_at(fd_.get(), uint64_t{page - 1} * page_size_, out.data(), page_size_);
    if (!got || got.value() != page_size_) return false;
    // A page of zeros holds nothing this program wrote: no b-tree page has
    // type 0, and an overflow page of zeros would be a text of NUL bytes.
    // It is a page that was lost (zeroed, or never written), read as none.
    return out.find_first_not_of('\0') != std::string::npos;
}

namespace table_pages {
namespace {

// The one cell of the leaf `page` (page `number`, its header parsed) whose
// pointer lies outside the page's cell content area, when every other
// pointer lies within it and the area itself (its start as the page header
// names it) lies past the pointer array and within the usable bytes: the
// page agrees with this size but for that one pointer. None otherwise: a
// page read at a size smaller than its own has the pointers of every cell
// past the cut outside, and one read at a larger size, or bytes that are no
// page, name no such area.
std::optional<std::size_t> one_stray_cell(std::string_view page, uint32_t number,
                                          uint32_t usable, const BtreePage& parsed) {
    const std::size_t at = number == 1 ? kFirstPageHeader : 0;
    std::size_t area = be16(page, at + 5);
    if (area == 0) area = 65536;
    if (area < parsed.content() || area > usable) return std::nullopt;
    std::optional<std::size_t> stray;
    for (std::size_t i = 0; i < parsed.cells; ++i) {
        const std::size_t cell = parsed.cell(page, i);
        if (cell >= area && cell < usable) continue;
        if (stray) return std::nullopt;
        stray = i;
    }
    return stray;
}

}  // namespace
}  // namespace table_pages

void messages_leaf_rows(std::string_view page, uint32_t number, uint32_t usable,
                        const std::function<void(const LeafRow&)>& row,
                        StrayPointers stray_pointers) {
    using namespace table_pages;
    if (usable > page.size()) return;
    auto parsed = parse_page(page, number, usable);
    std::optional<std::size_t> stray;
    if (!parsed && stray_pointers == StrayPointers::SkipOne) {
        parsed = parse_page_header(page, number, usable);
        if (parsed && parsed->type == kTableLeaf) {
            stray = one_stray_cell(page, number, usable, *parsed);
            if (!stray) return;
        }
    }
    if (!parsed || parsed->type != kTableLeaf) return;
    for (std::size_t i = 0; i < parsed->cells; ++i) {
        if (i == stray) continue;
        const auto cell = payload_cell(page, parsed->cell(page, i), parsed->type, usable);
        if (!cell) continue;
        const auto header = parse_record_header(cell->local, kColumns);
        if (!header || !messages_shape(*header, cell->size)) continue;
        const auto& t = header->types;
        LeafRow out;
        out.id = cell->rowid;
        out.cell = parsed->cell(page, i);
        out.payload = cell->size;
        // The integer of column `c` when the page holds it: a 0 or a 1 is
        // its serial type alone, in the record's header, wherever the
        // values before it end.
        const auto on_page = [&](std::size_t c) -> std::optional<int64_t> {
            uint64_t at = header->length;
            for (std::size_t before = 0; before < c; ++before) at += *serial_bytes(t[before]);
            const uint64_t bytes = *serial_bytes(t[c]);
            if (!is_int(t[c])) return std::nullopt;
            if (bytes == 0) return int_value({}, t[c]);
            if (at + bytes > cell->local.size()) return std::nullopt;
            return int_value(cell->local.substr(static_cast<std::size_t>(at),
                                                static_cast<std::size_t>(bytes)),
                             t[c]);
        };
        constexpr std::size_t kDelivered = 5;
        if (t.size() <= kDelivered) {
            out.delivered = 0;
        } else {
            out.delivered = on_page(kDelivered);
        }
        if (t.size() > kChecksumColumn) out.checksum = on_page(kChecksumColumn);
        if (cell->overflow == 0 && cell->size == cell->local.size()) {
            // The whole record is here: its values in column order.
            ScannedRow values;
            values.id = cell->rowid;
            values.whole = true;
            auto at = static_cast<std::size_t>(header->length);
            for (std::size_t c = 0; c < t.size(); ++c) {
                const auto bytes = static_cast<std::size_t>(*serial_bytes(t[c]));
                const std::string_view value = cell->local.substr(at, bytes);
                at += bytes;
                if (c == 1) values.from_id = std::string(value);
                if (c == 2) values.body = std::string(value);
                const int64_t integer = is_int(t[c]) ? int_value(value, t[c]) : 0;
                if (c == 3) values.created_at = integer;
                if (c == 4) values.ttl_seconds = integer;
                if (c == 5) values.delivered = integer;
                if (c == 6) values.deferred = integer;
                if (c == 7 && is_int(t[c])) values.checksum = integer;
            }
            out.values = std::move(values);
        }
        row(out);
    }
}

std::optional<ScannedRow> messages_leaf_row_overflowing(std::string_view page, uint32_t number,
                                                         uint32_t usable, std::size_t cell_at,
                                                         const PageSource& overflow,
                                                         std::vector<uint32_t>& chain) {
    using namespace table_pages;
    chain.clear();
    if (usable > page.size() || page.size() != overflow.page_size() || usable <= 4) {
        return std::nullopt;
    }
    const auto parsed = parse_page(page, number, usable);
    if (!parsed || parsed->type != kTableLeaf) return std::nullopt;
    const auto cell = payload_cell(page, cell_at, kTableLeaf, usable);
    if (!cell || cell->overflow == 0) return std::nullopt;
    // A payload longer than every page could hold names no chain: the
    // read below ends within the page count, even on a chain that loops.
    const uint64_t rest = cell->size - cell->local.size();
    if ((rest + usable - 5) / (usable - 4) > overflow.page_count()) return std::nullopt;
    Layout layout;
    layout.page_size = overflow.page_size();
    layout.usable = usable;
    layout.count = overflow.page_count();
    PageSet claimed(layout.count);
    std::string buffer;
    std::string scratch;
    Payload payload(overflow, layout, claimed, buffer, Chain::Claim, *cell);
    const auto header = take_record_header(payload, kColumns, scratch);
    if (!header || !messages_shape(*header, cell->size)) return std::nullopt;
    const auto& t = header->types;
    ScannedRow row;
    row.id = cell->rowid;
    row.leaf_page = number;
    if (!payload.take(*serial_bytes(t[0]), nullptr) ||
        !payload.take(*serial_bytes(t[1]), &row.from_id) ||
        !payload.take(*serial_bytes(t[2]), &row.body)) {
        return std::nullopt;
    }
    int64_t* columns[] = {&row.created_at, &row.ttl_seconds, &row.delivered, &row.deferred};
    for (std::size_t c = 3; c < t.size(); ++c) {
        scratch.clear();
        if (!payload.take(*serial_bytes(t[c]), &scratch)) return std::nullopt;
        if (c == kChecksumColumn) {
            if (t[c] != 0) row.checksum = int_value(scratch, t[c]);
        } else {
            *columns[c - 3] = int_value(scratch, t[c]);
        }
    }
    if (!payload.ended()) return std::nullopt;
    row.whole = true;
    chain = payload.taken();
    return row;
}

std::optional<int64_t> messages_sequence_on_page(std::string_view page, uint32_t number,
                                                 uint32_t usable) {
    using namespace table_pages;
    if (usable > page.size()) return std::nullopt;
    const auto parsed = parse_page(page, number, usable);
    if (!parsed || parsed->type != kTableLeaf) return std::nullopt;
    constexpr std::string_view kName = "messages";
    for (std::size_t i = 0; i < parsed->cells; ++i) {
        const auto cell = payload_cell(page, parsed->cell(page, i), parsed->type, usable);
        if (!cell || cell->size != cell->local.size()) continue;
        const auto header = parse_record_header(cell->local, 2);
        if (!header || header->types.size() != 2 || header->length + header->body != cell->size ||
            header->types[0] != 13 + 2 * kName.size() || !is_int(header->types[1])) {
            continue;
        }
        const auto at = static_cast<std::size_t>(header->length);
        if (cell->local.substr(at, kName.size()) != kName) continue;
        return int_value(cell->local.substr(at + kName.size()), header->types[1]);
    }
    return std::nullopt;
}

std::optional<uint32_t> messages_root_on_schema_page(std::string_view page, uint32_t number,
                                                     uint32_t usable) {
    using namespace table_pages;
    if (usable > page.size()) return std::nullopt;
    const auto parsed = parse_page(page, number, usable);
    if (!parsed || parsed->type != kTableLeaf || parsed->cells == 0) return std::nullopt;
    std::optional<uint32_t> root;
    for (std::size_t i = 0; i < parsed->cells; ++i) {
        const auto cell = payload_cell(page, parsed->cell(page, i), parsed->type, usable);
        if (!cell) return std::nullopt;
        const auto header = parse_record_header(cell->local, 5);
        if (!header || header->types.size() != 5 || header->length + header->body != cell->size) {
            return std::nullopt;
        }
        const auto& t = header->types;
        if (!is_text(t[0]) || !is_text(t[1]) || !is_text(t[2]) || !is_int(t[3]) || !is_text(t[4])) {
            return std::nullopt;
        }
        // Its type, name, table name and root lie on the page (the SQL text
        // after them may run on to overflow pages).
        std::size_t at = static_cast<std::size_t>(header->length);
        std::string_view values[4];
        for (std::size_t column = 0; column < 4; ++column) {
            const auto bytes = static_cast<std::size_t>(*serial_bytes(t[column]));
            if (at + bytes > cell->local.size()) return std::nullopt;
            values[column] = cell->local.substr(at, bytes);
            at += bytes;
        }
        const std::string_view type = values[0];
        if (type != "table" && type != "index" && type != "view" && type != "trigger") {
            return std::nullopt;
        }
        if (type != "table" || !names(values[1], "messages")) continue;
        const int64_t named = int_value(values[3], t[3]);
        if (named <= 1 || named > std::numeric_limits<uint32_t>::max() ||
            (root && *root != named)) {
            return std::nullopt;
        }
        root = static_cast<uint32_t>(named);
    }
    return root;
}

IndexListing waiting_index_listing(const PageSource& pages) {
    if (!is_valid_page_size(pages.page_size())) return {};
    // No row of the messages table is read.
    const WantText no_text = [](int64_t, bool) { return false; };
    const OnRow no_row = [](ScannedRow&) {};
    return table_pages::Scanner(pages, no_text, no_row).run_listing();
}

bool key_leads_to(const PageSource& pages, uint32_t root, int64_t id, uint32_t leaf) {
    using namespace table_pages;
    if (!is_valid_page_size(pages.page_size())) return false;
    std::string page;
    const Layout layout = read_layout(pages, page);
    uint32_t number = root;
    for (std::size_t depth = 0; depth < kMaxDepth; ++depth) {
        if (number == 0 || number > layout.count || number == layout.lock_page ||
            pages.hole(number) || !pages.read(number, page)) {
            return false;
        }
        const auto parsed = parse_page_header(page, number, layout.usable);
        if (!parsed) return false;
        if (parsed->type == kTableLeaf) return number == leaf;
        // A cell's offset as SQLite takes it: within the page (a damaged
        // high bit of a pointer read as if it were not set).
        const auto cell = [&](std::size_t i) {
            return parsed->cell(page, i) & (layout.page_size - 1);
        };
        if (parsed->type != kTableInterior) return false;
        // SQLite's binary search: the first cell whose key is at least `id`
        // as the cells it looks at tell.
        std::size_t low = 0;
        std::size_t high = parsed->cells;  // one past the last cell that may be it
        while (low < high) {
            const std::size_t mid = low + (high - 1 - low) / 2;
            const std::size_t at = cell(mid);
            if (at + 4 > layout.usable) return false;
            const auto key = varint_at(std::string_view(page).substr(0, layout.usable), at + 4);
            if (!key) return false;
            const auto k = static_cast<int64_t>(key->value);
            if (k == id) {
                low = mid;
                break;
            }
            if (k < id) {
                low = mid + 1;
            } else {
                high = mid;
            }
        }
        if (low < parsed->cells && cell(low) + 4 > layout.usable) return false;
        number = low < parsed->cells ? be32(page, cell(low)) : parsed->right;
    }
    return false;
}

TableScan scan_messages_table(const PageSource& pages, uint32_t root, bool tree_only,
                              const WantText& want_text, const OnRow& row,
                              const RootElsewhere& root_elsewhere) {
    if (!is_valid_page_size(pages.page_size())) {
        TableScan none;
        none.unreached_ids.emplace_back(table_pages::kLowestId, table_pages::kHighestId);
        return none;
    }
    return table_pages::Scanner(pages, want_text, row, root_elsewhere).run(root, tree_only);
}

}  // namespace rook::sql
