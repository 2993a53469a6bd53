#include "common/spool/recovery/repair.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "common/base/big_endian.h"
#include "common/spool/recovery/db_image.h"
#include "common/spool/recovery/scratch.h"
#include "common/spool/recovery/table_scan.h"
#include "common/spool/recovery/wal_salvage.h"
#include "common/spool/row_checksum.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/spool/wal_check.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLowestId = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighestId = std::numeric_limits<int64_t>::max();
// How far past the highest id a table holds its `sqlite_sequence` row may
// name an id and still be taken as true (rows deleted at the table's end).
constexpr int64_t kSequenceReach = 1000000;

// A set of row ids held as ascending runs of consecutive ids: the delivered
// rows of a spool are mostly one long run, so holding them costs next to
// nothing however many there are.
class RecoveryIdRuns {
  public:
    using Run = std::pair<int64_t, int64_t>;  // first and last id, inclusive

    void add(int64_t id) { add_run(id, id); }
    void add_run(int64_t first, int64_t last) {
        if (runs_.empty() ||
            (runs_.back().second < kHighestId && first > runs_.back().second + 1)) {
            runs_.emplace_back(first, last);
            return;
        }
        if (first >= runs_.back().first) {  // the usual case: ids in ascending order
            runs_.back().second = std::max(runs_.back().second, last);
            return;
        }
        // Elsewhere: merge with every run it touches.
        auto at = std::lower_bound(
            runs_.begin(), runs_.end(), first,
            [](const Run& run, int64_t id) { return id > kLowestId && run.second < id - 1; });
        auto end = at;
        while (end != runs_.end() &&
               (end->first <= last || (last < kHighestId && end->first == last + 1))) {
            first = std::min(first, end->first);
            last = std::max(last, end->second);
            ++end;
        }
        at = runs_.erase(at, end);
        runs_.insert(at, Run{first, last});
    }
    bool contains(int64_t id) const {
        auto at = std::upper_bound(runs_.begin(), runs_.end(), id,
                                   [](int64_t value, const Run& run) { return value < run.first; });
        return at != runs_.begin() && std::prev(at)->second >= id;
    }
    // The ids of this set that `other` does not hold.
    RecoveryIdRuns minus(const RecoveryIdRuns& other) const {
        RecoveryIdRuns left;
        auto cut = other.runs_.begin();
        for (auto [first, last] : runs_) {
            while (cut != other.runs_.end() && cut->second < first) ++cut;
            auto over = cut;
            while (first <= last) {
                if (over == other.runs_.end() || over->first > last) {
                    left.add_run(first, last);
                    break;
                }
                if (over->first > first) left.add_run(first, over->first - 1);
                if (over->second >= last) break;
                first = over->second + 1;
                ++over;
            }
        }
        return left;
    }
    bool empty() const { return runs_.empty(); }
    uint64_t count() const {
        uint64_t n = 0;
        for (auto [first, last] : runs_) {
            n += static_cast<uint64_t>(last) - static_cast<uint64_t>(first) + 1;
        }
        return n;
    }
    const std::vector<Run>& runs() const { return runs_; }
    // Calls `on_id` for every id, ascending (a run that ends at the
    // highest id included).
    template <typename OnId>
    void each(OnId&& on_id) const {
        for (auto [first, last] : runs_) {
            for (int64_t id = first;; ++id) {
                on_id(id);
                if (id == last) break;
            }
        }
    }
    // "3-5, 9": every run.
    std::string text() const {
        std::string out;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (i > 0) out += ", ";
            out += std::to_string(runs_[i].first);
            if (runs_[i].second != runs_[i].first) {
                out += '-';
                out += std::to_string(runs_[i].second);
            }
        }
        return out;
    }

  private:
    std::vector<Run> runs_;
};

// A waiting row read out of a damaged spool.
struct FoundRow {
    SpoolRow row;
    int64_t ttl_seconds = 0;
    bool deferred = false;
    // The checksum it was stored with; none for a row an older release
    // stored (or a copy whose table has no such column).
    std::optional<int64_t> checksum;
    // A row whose text no decision can need (see RowReadings::settled)
    // holds the sum of its values instead of its text.
    std::optional<int64_t> sum_only{};
    // The sum its values make (the checksum they would be stored with).
    int64_t values_sum() const {
        return sum_only ? *sum_only
                        : row_checksum(row.id, row.from_id, row.body, row.created_at, ttl_seconds,
                                       deferred ? 1 : 0);
    }
    // Whether its values are the ones its checksum was made of.
    bool matches_checksum() const { return !checksum || *checksum == values_sum(); }
    // Lets go of its text, keeping the sum of its values.
    void drop_text() {
        sum_only = values_sum();
        std::string().swap(row.body);  // its buffer freed, not kept for reuse
    }
};

// Whether a copy's reading needs the text of row `id`: false where the
// readings already gathered decide it whatever this copy holds.
using TextNeeded = std::function<bool(int64_t id)>;
// The messages table's root that schema leaves found elsewhere than a
// copy's own schema name, for a copy of pages of the size given (0: none).
using RootNamedElsewhere = std::function<uint32_t(uint32_t page_size)>;
// How old a version of a page a copy holds is, as the damaged spool's log
// tells it: the newest committed version that a frame verifying where it
// lies holds, or the file's own version of a page that no frame of the log
// writes (every frame of the log was written after it), or neither.
enum class PageAge { LogNewest, FileOnly, Other };
// The age of page `number` of a copy, whose bytes are `bytes`.
using PageAgeOf = std::function<PageAge(uint32_t number, const std::string& bytes)>;

// A row the table scan read whole, its texts moved out of it.
FoundRow found_row(sql::ScannedRow& r) {
    return FoundRow{SpoolRow{r.id, std::move(r.from_id), std::move(r.body), r.created_at},
                    r.ttl_seconds, r.deferred != 0, r.checksum};
}

// What one copy's table could not read, by id.
struct UnreadIds {
    RecoveryIdRuns mismatch;      // rows read waiting whose stored checksum does not match them
    RecoveryIdRuns waiting;       // rows read waiting whose text could not be read whole
    RecoveryIdRuns state;         // rows found whose state could not be read
    RecoveryIdRuns place;         // ids whose place in the table could not be read: a row or none
    RecoveryIdRuns skipped;       // ids not looked up at all
    bool budget_ran_out = false;  // some were skipped because the lookups' budget ran out
    // Some were skipped because the table's `sqlite_sequence` row names ids
    // (up to this one) past what the table's last page can hold.
    std::optional<int64_t> sequence_past_end;
    bool empty() const {
        return mismatch.empty() && waiting.empty() && state.empty() && place.empty() &&
               skipped.empty();
    }
};

// What one copy's table yielded.
struct TableRead {
    std::map<int64_t, FoundRow> waiting;  // with their text
    RecoveryIdRuns delivered;             // ids only, their text never read
    UnreadIds unread;
    std::string failure;                  // the first thing that could not be read; empty when none
    std::optional<int64_t> top;           // the highest id it names
    // Rows found only on leaf pages outside the table's tree, whose place
    // in the table cannot be proven: waiting ones with their text, and the
    // ids of delivered ones.
    std::map<int64_t, FoundRow> outside;
    RecoveryIdRuns outside_delivered;
    // Rows read delivered in the table that its index of waiting rows
    // lists, with their text: a witness of the same age that they waited
    // (one flipped bit in a record header can mark a row delivered).
    std::map<int64_t, FoundRow> witnessed;
    // Rows read delivered in the table that its index of waiting rows
    // lists, whose text cannot be proven (not read whole, or its cell not
    // holding what SQLite read): the witness still stands, so the
    // delivered reading is no more proven than it.
    RecoveryIdRuns witnessed_unread;
    // Rows read waiting in the table's tree that a leaf page outside it
    // shows delivered, or lacks though it holds ids on both sides of them,
    // or that its index of waiting rows, read to its end, does not list:
    // the copy disagrees with itself (a page of the tree holds an older
    // version of them, or the page outside a damaged one, or a flipped bit
    // turned a delivered mark waiting).
    RecoveryIdRuns disputed;
    // Ids that a leaf page of the table's shape, read intact, lacks though
    // it holds ids on both sides of them: in the state this copy holds,
    // no row has them. A table's leaf holds every row of its id range, and
    // an id is never given again nor its row put back, so a version of a
    // leaf without it, in the tree or outside it (where a hole of the copy
    // cuts the leaf off the walk), was written after its row was deleted.
    RecoveryIdRuns lacked;
    // Its index of waiting rows could not be read whole, or does not list
    // every row its table reads waiting: no row read delivered is
    // confirmed so by it (no checksum covers the mark, and that index is
    // its only witness). False for a table without that index.
    bool marks_unconfirmed = false;
    // SQLite read its index of waiting rows to its end, or the table has
    // none; else that index is read from its own pages (see prove_by_scan).
    bool index_read = false;
    // The ids its index of waiting rows lists, where that index was read to
    // its end (by SQLite, or from its own pages); none otherwise. A row its
    // table reads waiting that such a listing lacks is disputed: no
    // checksum covers the delivered mark, and one flipped bit in a record
    // header turns a delivered row waiting.
    std::optional<RecoveryIdRuns> listing;
    bool tree_whole = false;  // the table scan read the table's whole tree
    // The id its `sqlite_sequence` row names when that row was taken for
    // damage (far past every id the table names); none otherwise.
    std::optional<int64_t> sequence_damaged;
    // SQLite found no column named `checksum` (an older spool, or a damaged
    // schema text): its rows carry none, whatever their cells hold.
    bool unsummed = false;
    std::size_t rows() const { return waiting.size() + delivered.count(); }
};

// One statement of the table read, kept prepared and run once per id.
class ByIdQuery {
  public:
    explicit ByIdQuery(sql::Statement st) : st_(std::move(st)) {}
    // The row of `id`: true when there is one, false when there is none, an
    // error when it cannot be read. The columns stay readable until the
    // next call.
    Result<bool> find(int64_t id) {
        st_.reset();
        if (auto b = st_.bind_int(1, id); !b) return err(b.error());
        auto step = st_.step();
        if (!step) return err(step.error());
        return step.value() == sql::Step::Row;
    }
    const sql::Statement& row() const { return st_; }

  private:
    sql::Statement st_;
};

// What tells where the messages table ends: the id of its last row, as
// its tree leads to it; the highest id its indexes name (an index of
// waiting rows, one of rows with a lifetime; an older file may lack them);
// and its `sqlite_sequence` row, which a damaged page may make name any
// id. Each none when it cannot be read.
struct TableEnds {
    std::optional<int64_t> last_row;
    std::optional<int64_t> indexed;
    std::optional<int64_t> sequence;
};

TableEnds table_ends(sql::Connection& conn) {
    const auto take = [&](std::string_view query, std::optional<int64_t>& into) {
        auto st = conn.prepare(query);
        if (!st) return;
        auto step = st.value().step();
        if (step && step.value() == sql::Step::Row && st.value().column_is_int(0)) {
            into = std::max(into.value_or(kLowestId), st.value().column_int(0));
        }
    };
    TableEnds ends;
    take("SELECT max(id) FROM messages NOT INDEXED", ends.last_row);
    take("SELECT seq FROM sqlite_sequence WHERE name = 'messages'", ends.sequence);
    take("SELECT max(id) FROM messages INDEXED BY messages_waiting WHERE delivered = 0",
         ends.indexed);
    take("SELECT max(id) FROM messages INDEXED BY messages_expiring WHERE ttl_seconds > 0",
         ends.indexed);
    return ends;
}

// The messages table as a common table expression `spool_rows` whose
// columns carry this program's names in this program's order, whatever
// names the table's schema text gives them (a table of an older form with
// the columns it lacks as an older release's open adds them, a NULL
// checksum included; one with more columns than any release makes with
// them after the eighth), read without its indexes; and whether the table
// holds a checksum column.
struct PositionalTable {
    std::string with;
    bool summed = false;
};

Result<PositionalTable> table_by_position(sql::Connection& conn) {
    constexpr int kColumns = 8;
    constexpr int kFirstColumns = 5;
    auto all = conn.prepare("SELECT * FROM messages NOT INDEXED LIMIT 0");
    if (!all) return err(all.error());
    const int columns = all.value().column_count();
    if (columns < kFirstColumns) {
        return err("the messages table has " + std::to_string(columns) + " column(s), not " +
                   std::to_string(kFirstColumns) + " or more");
    }
    std::string names = "id, from_id, body, created_at, ttl_seconds, delivered, deferred, checksum";
    for (int extra = kColumns + 1; extra <= columns; ++extra) {
        names += ", column_" + std::to_string(extra);
    }
    // What an older form lacks: the marks default to 0, the checksum to none.
    std::string lacking;
    for (int column = columns + 1; column <= kColumns; ++column) {
        lacking += column == kColumns ? ", NULL" : ", 0";
    }
    return PositionalTable{"WITH spool_rows(" + names + ") AS (SELECT *" + lacking +
                               " FROM messages NOT INDEXED) ",
                           columns >= kColumns};
}

// The fewest bytes one row of the messages table takes in a leaf page: its
// cell (payload size, id, a record header of 8 bytes, empty texts, zeros)
// and its cell pointer.
constexpr int64_t kSmallestRowBytes = 12;

// Where a run of ids looked up one by one after `last` (the highest id read
// so far) ends: at the highest id the table's tree, its indexes or a scan
// of its cells (`cells_top`, when one was made) name. Where the tree's last
// row cannot be read, also at the id its `sqlite_sequence` row names, but
// only while that lies within what one more page (the table's last, which
// cannot be read) can hold, as a damaged sequence may name any id. (Where
// it can be read, no id past it is in the table.)
int64_t id_run_end(int64_t last, const TableEnds& ends, std::optional<int64_t> cells_top,
                   uint32_t page_size) {
    int64_t end = last;
    for (const auto& top : {ends.last_row, ends.indexed, cells_top}) {
        if (top) end = std::max(end, *top);
    }
    if (!ends.last_row && ends.sequence && *ends.sequence > end) {
        const int64_t one_page = std::max<int64_t>(page_size, 512) / kSmallestRowBytes;
        end =
            end > kHighestId - one_page ? *ends.sequence : std::min(*ends.sequence, end + one_page);
    }
    return end;
}

// Whether a table's `sqlite_sequence` row that names `sequence` is taken
// as true. The sequence names the highest id ever given, rows deleted since
// included (a listener withdraws the rows it pushed); a damaged one may
// name any id (up to the last one there is, which would leave no id for
// the next send). It counts only within reach of the highest id the table
// names (`top`), or of what a file of `file_bytes` can have held when
// nothing else tells.
bool sequence_within_reach(int64_t sequence, std::optional<int64_t> top,
                           std::uint64_t file_bytes) {
    if (sequence <= 0) return false;
    const int64_t reach =
        top ? (*top > kHighestId - kSequenceReach ? kHighestId : *top + kSequenceReach)
            : static_cast<int64_t>(
                  std::min<std::uint64_t>(file_bytes, static_cast<std::uint64_t>(kHighestId)));
    return sequence <= reach;
}

// Reads the table of the database file `file` (a copy, with pages of
// `page_size` bytes) without its indexes, past what cannot be read: the
// rows are walked in id order; where the walk fails, each next id is looked
// up by itself (its place in the table, then its state) until one is found
// or known to be absent, and the walk goes on from there, up to where the
// table ends as far as anything readable tells (see id_run_end;
// `cells_top`: the highest id a scan of the table's cells found, when one
// was made). The ids looked up by themselves are also bounded by the
// file's size: a little more than a page each could hold if every row
// were as small as a row can be. Ids left out either way are named as
// skipped, with the reason. A waiting row whose text `needed` turns down
// is kept with the sum of its values instead.
TableRead read_table(const fs::path& file, uint32_t page_size, const TextNeeded& needed,
                     std::optional<int64_t> cells_top = std::nullopt) {
    TableRead read;
    const auto note = [&](const std::string& what) {
        if (read.failure.empty()) read.failure = what;
    };
    auto conn = sql::Connection::open_existing(file);
    if (!conn) {
        note(conn.error());
        return read;
    }
    // The table is read by column position: a damaged schema text may name
    // a column otherwise, or give it another default, and its cells still
    // hold the values. A copy of a spool no release with checksums wrote
    // to has no such column: its rows read as stored without one.
    const auto by_position = table_by_position(conn.value());
    if (!by_position) {
        note(by_position.error());
        return read;
    }
    const std::string& rows = by_position.value().with;
    const bool summed = by_position.value().summed;
    read.unsummed = !summed;
    auto walk = conn.value().prepare(
        rows + "SELECT id, delivered, deferred FROM spool_rows WHERE id >= ?1 ORDER BY id");
    auto place = conn.value().prepare(rows + "SELECT id FROM spool_rows WHERE id = ?1");
    auto state =
        conn.value().prepare(rows + "SELECT delivered, deferred FROM spool_rows WHERE id = ?1");
    auto text = conn.value().prepare(
        rows +
        "SELECT from_id, body, created_at, ttl_seconds, checksum FROM spool_rows WHERE id = ?1");
    if (!walk || !place || !state || !text) {
        note(!walk ? walk.error() : !place ? place.error() : !state ? state.error() : text.error());
        return read;
    }
    ByIdQuery place_of(std::move(place).value());
    ByIdQuery state_of(std::move(state).value());
    ByIdQuery text_of(std::move(text).value());
    RecoveryIdRuns listed_waiting;
    bool index_whole = false;
    for (int64_t id : ids_listed_waiting(conn.value(), &index_whole)) listed_waiting.add(id);
    if (!index_whole) {
        // A table without that index (as an older spool may be) has no
        // witness of its marks to miss.
        bool indexed = true;
        if (auto index = conn.value().prepare(
                "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = 'messages_waiting'")) {
            auto step = index.value().step();
            indexed = !step || step.value() == sql::Step::Row;
        }
        read.marks_unconfirmed = indexed;
        read.index_read = !indexed;
    } else {
        read.index_read = true;
        read.listing = listed_waiting;
    }
    // The text of row `id`, read whole or not at all.
    const auto text_row = [&](int64_t id, bool deferred) -> std::optional<FoundRow> {
        auto found = text_of.find(id);
        if (!found || !found.value()) {
            note(found ? "a row vanished while it was read" : found.error());
            return std::nullopt;
        }
        const auto& st = text_of.row();
        // Text of another type is damage too: never stored as it reads.
        if (!st.column_is_text(0) || !st.column_is_text(1) || !st.column_is_int(2) ||
            !st.column_is_int(3)) {
            return std::nullopt;
        }
        std::optional<int64_t> checksum;
        if (summed && st.column_is_int(4)) checksum = st.column_int(4);
        return FoundRow{SpoolRow{id, st.column_text(0), st.column_text(1), st.column_int(2)},
                        st.column_int(3), deferred, checksum};
    };
    // Keeps a row in its state; a waiting one with its text, read whole or
    // not at all, and so a delivered one that the index lists waiting.
    const auto keep = [&](int64_t id, bool delivered, bool deferred) {
        if (delivered) {
            read.delivered.add(id);
            if (listed_waiting.contains(id)) {
                // The index is a witness that it waits: a text that cannot
                // be read leaves it named, never silently delivered.
                if (auto row = text_row(id, deferred)) {
                    read.witnessed.emplace(id, std::move(*row));
                } else {
                    read.unread.waiting.add(id);
                    read.witnessed_unread.add(id);
                }
            }
            return;
        }
        if (!listed_waiting.contains(id)) read.marks_unconfirmed = true;
        auto row = text_row(id, deferred);
        if (!row) {
            read.unread.waiting.add(id);
            return;
        }
        if (!needed(id)) row->drop_text();
        read.waiting.emplace(id, std::move(*row));
    };
    TableEnds ends = table_ends(conn.value());
    for (const auto& top : {ends.last_row, ends.indexed, cells_top}) {
        if (top) read.top = std::max(read.top.value_or(kLowestId), *top);
    }
    std::error_code ec;
    const std::uint64_t file_bytes = fs::file_size(file, ec);
    if (ends.sequence && sequence_within_reach(*ends.sequence, read.top, ec ? 0 : file_bytes)) {
        read.top = std::max(read.top.value_or(kLowestId), *ends.sequence);
    } else if (ends.sequence) {
        // Taken for damage: no id is looked up, named or kept for it.
        if (*ends.sequence > read.top.value_or(0)) read.sequence_damaged = ends.sequence;
        ends.sequence.reset();
    }
    std::uint64_t lookups_left = 100000 + (ec ? 0 : file_bytes / 16);
    auto& st = walk.value();
    int64_t next = kLowestId;
    for (;;) {
        // The walk, from `next` on, until it ends or fails.
        st.reset();
        if (auto b = st.bind_int(1, next); !b) {
            note(b.error());
            break;
        }
        bool ended = false;
        const int64_t from = next;
        for (;;) {
            auto step = st.step();
            if (!step) {
                note(step.error());
                break;
            }
            if (step.value() == sql::Step::Done) {
                ended = true;
                break;
            }
            const int64_t id = st.column_int(0);
            if (id < next) {  // out of order: a damaged page
                note("the table's rows are out of order");
                // The row before it named an id past the ones that follow
                // it (a damaged key): the ids from this one on are looked up
                // by themselves, not skipped up to that key. Each walk
                // starts past the one before, so this ends.
                if (id >= from) next = id;
                break;
            }
            if (st.column_is_int(1) && st.column_is_int(2)) {
                keep(id, st.column_int(1) != 0, st.column_int(2) != 0);
            } else {
                read.unread.state.add(id);  // a mark of another type: damage
            }
            if (id == kHighestId) {
                ended = true;
                break;
            }
            next = id + 1;
        }
        if (ended) break;
        // Every id this program gives is positive.
        next = std::max<int64_t>(next, 1);
        const bool told = ends.last_row || ends.indexed || ends.sequence || cells_top;
        if (!told) {
            note("the end of the messages table could not be found");
            break;
        }
        const int64_t end = id_run_end(next - 1, ends, cells_top, page_size);
        if (!ends.last_row && ends.sequence && *ends.sequence > end) {
            read.unread.skipped.add_run(end + 1, *ends.sequence);
            read.unread.sequence_past_end = *ends.sequence;
        }
        // Each next id by itself, until one is found or known to be absent.
        bool resumed = false;
        while (next <= end && !resumed) {
            if (lookups_left-- == 0) {
                read.unread.skipped.add_run(next, end);
                read.unread.budget_ran_out = true;
                break;
            }
            const int64_t id = next;
            auto there = place_of.find(id);
            if (there && there.value()) {
                auto got = state_of.find(id);
                const auto& marks = state_of.row();
                if (got && got.value() && marks.column_is_int(0) && marks.column_is_int(1)) {
                    keep(id, marks.column_int(0) != 0, marks.column_int(1) != 0);
                } else {
                    read.unread.state.add(id);
                }
            } else if (!there) {
                read.unread.place.add(id);
            }
            resumed = there.ok();
            if (id == kHighestId) break;
            next = id + 1;
        }
        if (!resumed) break;
    }
    // An entry of the index of waiting rows whose row the table does not
    // hold: a transaction deletes a row and its entries together, so the
    // index is a witness that it waited where the table's page holding it
    // was lost or replaced (a leaf put at the table's root, say). It is
    // named as a waiting row that could not be read, never taken for gone.
    listed_waiting.each([&read](int64_t id) {
        if (!read.delivered.contains(id) && read.waiting.count(id) == 0 &&
            !read.unread.waiting.contains(id) && !read.unread.state.contains(id) &&
            !read.unread.place.contains(id) && !read.unread.skipped.contains(id)) {
            read.unread.waiting.add(id);
            read.witnessed_unread.add(id);
        }
    });
    return read;
}

// A leaf in a frame of the log that does not verify (see
// unverified_leaves): the ids it holds, and those between them it lacks.
struct UnverifiedLeaf {
    RecoveryIdRuns held;
    RecoveryIdRuns lacked;
    // A cell of the file's pages or of a frame that verifies has each id
    // it holds.
    bool shown = false;
};

// Where one copy's readings come from. A reading ranks by these, in this
// order: a page size proven before a guessed one, then the copy's age,
// then the table's tree before leaf pages outside it.
struct CopySource {
    // 2: the file with every intact transaction of its log applied (and
    // the same with a rebuilt header or first page); 1: the file with its
    // log as SQLite reads it; 0: the file alone.
    int age = 0;
    // Its page size is proven: the file's header names it, or a log header
    // that verifies, or the copy's table reads whole at it.
    bool proven_size = false;
    // Read whole, holding every transaction up to its own state: a row it
    // lacks was withdrawn or purged by then.
    bool whole = false;
    // Holds the newest committed state as far as the log tells: every
    // transaction of it applied, and, read whole, proven so by the log's
    // frames that verify. Only its tree's waiting rows come back unnamed.
    bool newest = false;
    // Built with the log's frames in another order than their checksums
    // put them in, one the log may have had where that order rests on a
    // guess: its readings never decide an id alone (see decide).
    bool other_order = false;
    // The file alone while frames of its log can be read: older than
    // anything SQLite itself reads of the files. A text without a checksum
    // read there may be a version of its page that the log replaced, so it
    // is never the one stored.
    bool log_left_out = false;
};

// The readings of every copy of a damaged file, gathered first, by id and
// without their bytes (but the one text per id that would be stored), then
// decided once per id by one ranking (see decide).
class RowReadings {
  public:
    // Records what one copy read; the texts of its waiting rows are offered
    // as the one stored for their ids (see offer).
    void add(TableRead& copy, const CopySource& source) {
        if (copy.top) top_ = std::max(top_.value_or(kLowestId), *copy.top);
        if (copy.sequence_damaged) {
            sequence_damaged_ = std::max(sequence_damaged_.value_or(kLowestId),
                                         *copy.sequence_damaged);
        }
        Copy c{source, {}, copy.delivered, {}, {}, copy.outside_delivered, copy.disputed,
               copy.lacked};
        if (source.age == 2 && source.proven_size && !source.other_order) {
            for (const auto* rows : {&copy.waiting, &copy.witnessed, &copy.outside}) {
                for (const auto& [id, row] : *rows) {
                    if (!row.checksum) newest_sums_[id].insert(row.values_sum());
                }
            }
        }
        for (auto& [id, row] : copy.waiting) {
            c.waiting.add(id);
            offer(std::move(row), source, true);
        }
        for (auto& [id, row] : copy.witnessed) {
            c.witnessed.add(id);
            offer(std::move(row), source, true);
        }
        // A witness whose text this copy cannot prove still shows the row
        // waiting at this copy's rank: its delivered reading never decides
        // it alone (another copy may hold a text that proves itself).
        join(c.witnessed, copy.witnessed_unread);
        for (auto& [id, row] : copy.outside) {
            c.outside_waiting.add(id);
            offer(std::move(row), source, false);
        }
        // Another order's readings only stand beside those of the others.
        for (const RecoveryIdRuns* ids : {&c.waiting, &c.witnessed, &c.outside_waiting}) {
            join(source.other_order ? other_waiting_ : candidates_, *ids);
            if (!ids->empty()) top_ = std::max(top_.value_or(kLowestId), ids->runs().back().second);
        }
        for (const RecoveryIdRuns* ids : {&c.delivered, &c.outside_delivered}) {
            if (!source.other_order) join(delivered_any_, *ids);
            if (!ids->empty()) top_ = std::max(top_.value_or(kLowestId), ids->runs().back().second);
        }
        if (source.other_order) {
            copies_.push_back(std::move(c));
            return;
        }
        join(unread_.mismatch, copy.unread.mismatch);
        join(unread_.waiting, copy.unread.waiting);
        join(unread_.state, copy.unread.state);
        join(unread_.place, copy.unread.place);
        join(unread_.skipped, copy.unread.skipped);
        unread_.budget_ran_out = unread_.budget_ran_out || copy.unread.budget_ran_out;
        if (copy.unread.sequence_past_end) {
            unread_.sequence_past_end = std::max(unread_.sequence_past_end.value_or(kLowestId),
                                                 *copy.unread.sequence_past_end);
        }
        newest_closed_ = newest_closed_ || (source.whole && source.age == 2);
        copies_.push_back(std::move(c));
    }

    // Whether the copies of the newest age at a proven page size read so
    // far decide row `id` not waiting: one read it delivered in its tree, or
    // was read whole without it, and none read it waiting there or has it
    // listed waiting by its index. No reading of an older copy outranks
    // theirs, so such a copy's text of it is never needed.
    bool settled(int64_t id) const {
        bool decided = false;
        for (const Copy& c : copies_) {
            if (!c.source.proven_size || c.source.age != 2) continue;
            if (c.waiting.contains(id) || c.witnessed.contains(id)) return false;
            decided = decided || c.delivered.contains(id) || c.source.whole;
        }
        return decided;
    }

    // Any copy read the row, waiting or delivered, in the tree or outside it.
    bool holds(int64_t id) const {
        return candidates_.contains(id) || delivered_any_.contains(id);
    }

    // Decides each id that any copy read waiting, once, by its readings of
    // the highest rank (see CopySource): a copy read whole that lacks it
    // counts as a reading of it there, gone.
    //   - Read both waiting and delivered (or gone) there: it waits, named
    //     as possibly shown already (the index of waiting rows listing a
    //     row its table marks delivered is such a witness).
    //   - Delivered there: delivered. Gone there: gone.
    //   - Waiting there: it waits; named unless that reading is one of the
    //     newest copies, at a proven page size, in the table's tree, and
    //     that copy holds the newest committed state (see CopySource).
    // A copy built in another order of the log's frames (where the order
    // their checksums give rests on a guess) decides nothing alone: where
    // its reading of the same rank as the best one gives the id another
    // state (waiting, delivered or gone), the id waits, named as possibly
    // shown already, as for two readings of one rank that disagree.
    // A row that waits is stored with the best text read of it (see offer);
    // with none, it is named as not brought back.
    void decide() {
        RecoveryIdRuns ids = candidates_;
        join(ids, other_waiting_);
        ids.each([this](int64_t id) { decide_one(id); });
        delivered_ = delivered_any_.minus(ids);
        // Ids read delivered only by copies older than the newest, where no
        // copy of the newest age read them (their page a hole of it, or a
        // page it could not read) nor was read whole: a frame of the log
        // that verifies is newer than the file, so the file's delivered
        // reading is not their newest proven one where such a frame shows
        // them waiting (one flipped bit in a record header marks a row
        // delivered). The cross-check against the pages decides them (see
        // accounted).
        RecoveryIdRuns newest_read;
        bool newest_whole = false;
        for (const Copy& c : copies_) {
            if (c.source.other_order || c.source.age != 2) continue;
            newest_whole = newest_whole || c.source.whole;
            for (const RecoveryIdRuns* set : {&c.waiting, &c.delivered, &c.witnessed,
                                              &c.outside_waiting, &c.outside_delivered,
                                              &c.lacked}) {
                join(newest_read, *set);
            }
        }
        if (!newest_whole) older_delivered_ = delivered_.minus(newest_read);
        join(delivered_, decided_delivered_);
        content_.clear();
        newest_sums_.clear();
    }

    // Rows found whole only through unproven pages (see read_unproven):
    // one whose stored checksum matches comes back, named, where no copy
    // read shows it waiting or delivered (a row once delivered never
    // waits again), or gone (a copy of the newest state read whole that
    // lacks it; an older copy may predate it); one without a checksum, or
    // whose checksum does not match, is named as not brought back.
    void take_unproven(std::map<int64_t, FoundRow>& rows) {
        for (auto& [id, row] : rows) {
            if (newest_closed_ || holds(id) || waiting_.count(id) != 0) continue;
            if (!row.checksum) {
                unread_.waiting.add(id);
            } else if (!row.matches_checksum()) {
                unread_.mismatch.add(id);
            } else {
                named_.unproven.add(id);
                waiting_.emplace(id, std::move(row));
            }
        }
    }
    const std::map<int64_t, FoundRow>& waiting() const { return waiting_; }
    // The ids of rows brought back that the report names, by why.
    struct Named {
        RecoveryIdRuns undecided;  // read waiting and delivered (or gone) at the same rank
        RecoveryIdRuns older;      // read waiting only in a copy older than the newest
        RecoveryIdRuns outside;    // read waiting only outside the table's tree
        RecoveryIdRuns guessed;    // read waiting only at a page size not proven
        RecoveryIdRuns unproven;   // read only through unproven pages
        RecoveryIdRuns pages;      // read only from a page version no copy held
    };
    // Rows no copy brought back that a version of their page gives whole,
    // matching their checksum (see rows_from_page_versions): they wait,
    // named.
    void take_page_versions(std::map<int64_t, FoundRow>& rows) {
        for (auto& [id, row] : rows) {
            if (waiting_.count(id) != 0) continue;
            named_.pages.add(id);
            waiting_.emplace(id, std::move(row));
        }
    }
    const Named& named() const { return named_; }
    // Ids that a leaf in a frame of the log that does not verify lacks
    // though it holds ids on both sides of them (see unverified_leaves),
    // where a copy read every id that leaf holds, or a cell of the file's
    // pages or of a frame that verifies has it: a flipped bit of a cell's
    // id would show an id nothing else shows, the cell's own id absent.
    // Called once every copy was read.
    void lacked_unverified(const std::vector<UnverifiedLeaf>& leaves) {
        for (const UnverifiedLeaf& leaf : leaves) {
            bool read = true;
            leaf.held.each([&](int64_t id) { read = read && holds(id); });
            if (read || leaf.shown) join(unverified_lacked_, leaf.lacked);
        }
    }
    // The ids the rows decided account for: brought back, delivered, or
    // named as not read. An id read delivered only by copies older than the
    // newest, that no copy of the newest age read, is not among them: its
    // delivered reading would take it out of what is named as not read.
    RecoveryIdRuns accounted() const {
        RecoveryIdRuns ids = delivered_;
        for (const auto& entry : waiting_) ids.add(entry.first);
        for (const RecoveryIdRuns* named :
             {&unread_.waiting, &unread_.state, &unread_.place, &unread_.skipped}) {
            join(ids, *named);
        }
        return ids.minus(older_delivered_);
    }
    // Ids whose state could not be read (a page showed them waiting, and no
    // copy of the newest state read whole tells what became of them).
    // An id read delivered only by a copy older than the newest among them
    // is no longer taken as delivered.
    void state_unknown(const RecoveryIdRuns& ids) {
        join(unread_.state, ids);
        delivered_ = delivered_.minus(ids);
    }
    // Ids shown waiting whose row could not be read whole.
    void waiting_unread(const RecoveryIdRuns& ids) { join(unread_.waiting, ids); }
    // The highest id any copy names; none when no copy told.
    std::optional<int64_t> top() const { return top_; }
    // The highest id a `sqlite_sequence` row taken for damage names.
    std::optional<int64_t> sequence_damaged() const { return sequence_damaged_; }
    // What no copy could read, each id named once, where it was told
    // most: a row read waiting before one whose state is unknown, before an
    // id whose place is unknown, before one not looked up. An id decided
    // waiting or delivered is not among them.
    UnreadIds unread() const {
        RecoveryIdRuns read = delivered_;
        for (const auto& entry : waiting_) read.add(entry.first);
        UnreadIds out = unread_;
        const auto take = [&read](RecoveryIdRuns& ids) {
            ids = ids.minus(read);
            join(read, ids);
        };
        take(out.mismatch);
        take(out.waiting);
        take(out.state);
        take(out.place);
        take(out.skipped);
        return out;
    }

  private:
    struct Copy {
        CopySource source;
        RecoveryIdRuns waiting;    // in the tree
        RecoveryIdRuns delivered;  // in the tree
        RecoveryIdRuns witnessed;  // delivered in the tree, listed waiting by the index
        RecoveryIdRuns outside_waiting;
        RecoveryIdRuns outside_delivered;
        RecoveryIdRuns disputed;  // waiting in the tree; delivered, gone or unlisted elsewhere
        RecoveryIdRuns lacked;    // between ids a leaf holds, in the tree or outside it, not on it
    };
    // A reading's rank: higher is newer or better proven.
    using Rank = std::tuple<bool, int, bool>;  // proven page size, age, in the tree
    static Rank rank(const CopySource& source, bool in_tree) {
        return {source.proven_size, source.age, in_tree};
    }
    // What a text is worth, as the one stored: a matching checksum proves
    // it wherever it was read; a row without one is only taken from the
    // table's tree at a proven page size, in a copy no older than what
    // SQLite reads; then the newer, the better.
    using ContentRank = std::tuple<bool, bool, int, bool>;
    struct Content {
        FoundRow row;
        ContentRank rank;
    };
    void offer(FoundRow row, const CopySource& source, bool in_tree) {
        if (row.sum_only) return;  // a settled row's, never stored
        if (!row.checksum && !(source.proven_size && in_tree && !source.log_left_out)) return;
        const ContentRank worth{row.checksum.has_value(), source.proven_size, source.age, in_tree};
        auto at = content_.find(row.row.id);
        if (at == content_.end()) {
            const int64_t id = row.row.id;
            content_.emplace(id, Content{std::move(row), worth});
        } else if (worth > at->second.rank) {
            at->second = Content{std::move(row), worth};
        }
    }
    void decide_one(int64_t id) {
        std::optional<Rank> best;
        bool waiting = false, delivered = false, gone = false;
        // Whether a copy read whole and proven the newest state shows it
        // waiting at the best rank.
        bool newest_waiting = false;
        const auto reading = [&](const CopySource& from, Rank r, bool w, bool d, bool g) {
            if (best && r < *best) return;
            if (!best || r > *best) {
                best = r;
                waiting = delivered = gone = newest_waiting = false;
            }
            waiting = waiting || w;
            delivered = delivered || d;
            gone = gone || g;
            newest_waiting = newest_waiting || (w && from.newest);
        };
        const auto read_copy = [&](const Copy& c, const auto& on_reading) {
            const CopySource& from = c.source;
            const Rank tree = rank(from, true);
            if (c.waiting.contains(id)) {
                on_reading(from, tree, true, c.disputed.contains(id), false);
            } else if (c.delivered.contains(id)) {
                on_reading(from, tree, c.witnessed.contains(id), true, false);
            } else if (from.whole) {
                on_reading(from, tree, false, false, true);
            }
            const Rank outside = rank(from, false);
            if (c.outside_waiting.contains(id)) on_reading(from, outside, true, false, false);
            if (c.outside_delivered.contains(id)) on_reading(from, outside, false, true, false);
        };
        for (const Copy& c : copies_) {
            if (!c.source.other_order) read_copy(c, reading);
        }
        if (!best) return;
        // Another order the log may have had: where it tells the same rank
        // another state, both states stand.
        const auto other_order = [&](const CopySource&, Rank r, bool w, bool d, bool g) {
            if (r != *best) return;
            waiting = waiting || w;
            delivered = delivered || d;
            gone = gone || g;
        };
        for (const Copy& c : copies_) {
            if (c.source.other_order) read_copy(c, other_order);
        }
        if (!waiting) {
            if (delivered) {
                decided_delivered_.add(id);
            } else {
                gone_.add(id);
            }
            return;
        }
        auto content = content_.find(id);
        if (content == content_.end()) {
            if (!unread_.mismatch.contains(id)) unread_.waiting.add(id);
            return;
        }
        // A text without a checksum read only in a copy older than the
        // newest (the file alone, or the log as SQLite reads it) is a
        // version of its page that a newer one replaced where a copy of the
        // newest age holds a leaf, in its tree or outside it, with ids on
        // both sides of the row and without it: it is never the one stored,
        // and the row is named as not brought back.
        if (!content->second.row.checksum && std::get<2>(content->second.rank) < 2 &&
            lacked_in_newest(id)) {
            unread_.waiting.add(id);
            return;
        }
        // Likewise where a copy of the newest age, at a proven page size
        // and in the order the log's checksums give, read the row whole,
        // in its tree or outside it, with other values: a message's values
        // never change once sent, so one of the two texts holds bytes that
        // were never sent, and without a checksum nothing tells which. The
        // older text is not the one stored (its page a version the log
        // replaced, its damage unseen), and the row is named as not
        // brought back.
        if (!content->second.row.checksum && std::get<2>(content->second.rank) < 2 &&
            differs_in_newest(id, content->second.row.values_sum())) {
            unread_.waiting.add(id);
            return;
        }
        // Likewise where a frame of the log that does not verify holds a
        // leaf, read whole, with ids on both sides of the row and without
        // it, and no copy holding the newest committed state reads it
        // waiting: that leaf was written after the row was deleted (see
        // lacked_unverified), so the text read here is from a version of
        // its page the log replaced, whose damage nothing shows.
        if (!content->second.row.checksum && !newest_waiting &&
            unverified_lacked_.contains(id)) {
            unread_.waiting.add(id);
            return;
        }
        waiting_.emplace(id, std::move(content->second.row));
        const auto [proven, age, in_tree] = *best;
        if (delivered || gone) {
            named_.undecided.add(id);
        } else if (!proven) {
            named_.guessed.add(id);
        } else if (age < 2) {
            named_.older.add(id);
        } else if (!in_tree) {
            named_.outside.add(id);
        } else if (!newest_waiting) {
            // The newest copy's tree shows it waiting, but that copy was
            // not read whole, or not proven the newest committed state: a
            // page of it may hold an older version (a lost frame's page, a
            // page moved or copied over), on which a row withdrawn or
            // deleted since (its cell left on the page) still waits.
            named_.older.add(id);
        }
    }
    // Whether a copy of the newest age, at a proven page size and in the
    // order the log's checksums give, holds a leaf page with ids on both
    // sides of row `id` without it: in the tree, or outside it where a hole
    // cuts the tree's walk short (see TableRead::lacked).
    bool lacked_in_newest(int64_t id) const {
        return std::any_of(copies_.begin(), copies_.end(), [id](const Copy& c) {
            return c.source.age == 2 && c.source.proven_size && !c.source.other_order &&
                   c.lacked.contains(id);
        });
    }
    // Whether a copy of the newest age (see newest_sums_) read row `id`
    // whole with values whose sum is not `sum`.
    bool differs_in_newest(int64_t id, int64_t sum) const {
        auto at = newest_sums_.find(id);
        return at != newest_sums_.end() &&
               std::any_of(at->second.begin(), at->second.end(),
                           [sum](int64_t other) { return other != sum; });
    }
    static void join(RecoveryIdRuns& into, const RecoveryIdRuns& from) {
        for (auto [first, last] : from.runs()) into.add_run(first, last);
    }

    std::vector<Copy> copies_;
    std::map<int64_t, Content> content_;
    // The sums of the values of each row without a checksum that a copy of
    // the newest age, at a proven page size and in the order the log's
    // checksums give, read whole, waiting, in its tree or outside it.
    std::map<int64_t, std::set<int64_t>> newest_sums_;
    // Ids a leaf in a frame of the log that does not verify lacks between
    // ids it holds (see lacked_unverified).
    RecoveryIdRuns unverified_lacked_;
    RecoveryIdRuns candidates_;     // ids some copy read waiting
    RecoveryIdRuns delivered_any_;  // ids some copy read delivered
    RecoveryIdRuns other_waiting_;  // ids a copy in another order read waiting
    UnreadIds unread_;
    std::optional<int64_t> sequence_damaged_;
    std::optional<int64_t> top_;
    bool newest_closed_ = false;  // a copy of the newest age was read whole
    // Decided.
    std::map<int64_t, FoundRow> waiting_;
    RecoveryIdRuns decided_delivered_;
    RecoveryIdRuns delivered_;  // decided delivered, and ids no copy read waiting
    // Of the ids no copy read waiting, those only copies older than the
    // newest read delivered, no copy of the newest age reading them.
    RecoveryIdRuns older_delivered_;
    RecoveryIdRuns gone_;
    Named named_;
};

// The first page of a fresh spool with pages of `page_size` bytes, made in
// `dir` (and removed again); empty when it cannot be made.
std::string fresh_first_page(const fs::path& dir, uint32_t page_size) {
    const fs::path file = dir / ("fresh-" + std::to_string(page_size) + ".db");
    std::string first;
    {
        auto conn = sql::Connection::create_with_page_size(file, page_size);
        if (conn && prepare_spool(conn.value())) {
            conn.value().truncate_wal();
            auto bytes = platform::read_regular_file(file, platform::kNoSizeLimit,
                                                     platform::LastLink::Refuse);
            if (bytes && bytes.value().bytes.size() >= page_size) {
                first = bytes.value().bytes.substr(0, page_size);
            }
        }
    }
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path path = file;
        path += suffix;
        fs::remove(path, ec);
    }
    return first;
}

// The damaged file and its log, as the copies are made of them.
struct DamagedSpool {
    fs::path file;
    std::uint64_t bytes = 0;  // the file's length
    std::string head;         // its first bytes (the largest page there can be)
    sql::WalBytes wal;        // its log, read where it lies; empty when it has none
    // Where neither its header (with the magic text) nor its log names a
    // page size: the size its pages show (see page_sizes_by_cells); none
    // otherwise.
    std::optional<uint32_t> shown_page_size;
    // Where neither names one: every size at which its pages read a cell
    // of the messages table, the most cells first (shown_page_size leads).
    std::vector<uint32_t> sizes_by_cells;
    // Whether neither its header nor its log names a page size, so that
    // every size the copies are read at is a guess.
    bool page_size_guessed = false;
};

// The page size the header of the damaged spool's log names, whether or
// not the header verifies; none when the log is too short to name one.
std::optional<uint32_t> log_page_size(const DamagedSpool& spool) {
    if (spool.wal.size() < 12) return std::nullopt;
    std::string scratch;
    return be32(spool.wal.read(8, 4, scratch), 0);
}

// The same, only when it is one SQLite allows.
std::optional<uint32_t> log_valid_page_size(const DamagedSpool& spool) {
    const auto named = log_page_size(spool);
    return named && sql::is_valid_page_size(*named) ? named : std::nullopt;
}

// The page sizes at which cells of the messages table's shape read from
// the pages of `file` alone (see sql::messages_leaf_rows), the size at
// which the most read first (the smaller of two that read as many); empty
// when no size reads one. At the file's own size every leaf page reads
// whole; a larger size starts only every other window at a page, and a
// smaller one cuts each leaf off before the cells at its end. A leaf with
// one cell pointer out of its page (a flipped bit) still counts its other
// cells where the rest of the page agrees with the size (see
// sql::StrayPointers): else it would read as no leaf at its own size while a
// larger one, whose window reaches past that pointer, keeps it. A leaf cut
// off by a smaller size has the pointer of every cell past the cut out of
// its page: it counts there only where one cell alone lies past the cut,
// and then for fewer cells than at its own size.
std::vector<uint32_t> page_sizes_by_cells(const fs::path& file) {
    std::vector<std::pair<std::uint64_t, uint32_t>> counted;
    std::string page;
    for (uint32_t size = 512; size <= 65536; size *= 2) {
        auto pages = sql::FilePages::make(file, size);
        if (!pages) continue;
        std::uint64_t cells = 0;
        for (uint32_t number = 1; number <= pages.value().page_count(); ++number) {
            if (!pages.value().read(number, page)) continue;
            sql::messages_leaf_rows(
                page, number, size, [&cells](const sql::LeafRow&) { ++cells; },
                sql::StrayPointers::SkipOne);
        }
        if (cells > 0) counted.emplace_back(cells, size);
    }
    std::stable_sort(counted.begin(), counted.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<uint32_t> sizes;
    for (const auto& entry : counted) sizes.push_back(entry.second);
    return sizes;
}

// The page size the damaged spool's log names, when it is one SQLite
// allows, else the one at which its header's database size spans the
// file, unless its pages show another, else the one its pages show. A
// file cut short spans its database size at a smaller size than its own
// (half the pages, twice as many), where no leaf reads: the pages' own
// cells tell the two apart.
std::optional<uint32_t> page_size_hint(const DamagedSpool& spool) {
    if (auto named = log_valid_page_size(spool)) return named;
    if (auto by_count = sql::db_page_size_by_count(spool.head, spool.bytes);
        by_count && (!spool.shown_page_size || *spool.shown_page_size == *by_count)) {
        return by_count;
    }
    return spool.shown_page_size;
}

// The page size the damaged spool's log's frames are read at, one by one,
// where neither the log's header nor one rebuilt from its frames makes any
// of them verify: the one the file's header names, else page_size_hint's.
// The file's header and the log's may both name no size SQLite allows,
// while the frames still hold whole pages of the size the file's pages
// show (a frame copied over another verifies nowhere).
std::optional<uint32_t> frames_page_size(const DamagedSpool& spool) {
    if (auto named = sql::db_page_size(spool.head)) return named;
    return page_size_hint(spool);
}

// How a copy takes the damaged file's log.
enum class CopyLog {
    None,       // the file alone
    Applied,    // every intact transaction of the log applied, also after a damaged frame
    AsTheyLie,  // the same with every frame where it lies, none moved back (another order)
    AsSqlite,  // the transactions SQLite's own recovery reads: those before the first damaged frame
};

// A working copy of the damaged spool: one database image, built in the
// repair's scratch folder and removed, with the files SQLite makes beside
// it, when its owner goes. Copies are made one at a time, so the repair's
// extra disk stays at one copy.
struct CopyImage {
    fs::path file;
    sql::WalSalvage log;  // what the log gave; its holes are the image's
    uint32_t page_size = 0;

    CopyImage(fs::path file_in, sql::WalSalvage log_in, uint32_t page_size_in)
        : file(std::move(file_in)), log(std::move(log_in)), page_size(page_size_in) {}
    CopyImage(CopyImage&& other) noexcept
        : file(std::exchange(other.file, {})),
          log(std::move(other.log)),
          page_size(other.page_size) {}
    CopyImage& operator=(CopyImage&&) = delete;
    CopyImage(const CopyImage&) = delete;
    CopyImage& operator=(const CopyImage&) = delete;
    ~CopyImage() { remove_copy(file); }

    static void remove_copy(const fs::path& file) {
        if (file.empty()) return;
        std::error_code ec;
        for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
            fs::path path = file;
            path += suffix;
            fs::remove(path, ec);
        }
    }
};

// The page size a copy of the damaged spool is made with, when no rebuilt
// first page names one: its header's (one with the magic text), else
// page_size_hint's, else SQLite's default.
uint32_t copy_page_size(const DamagedSpool& spool) {
    if (auto named = sql::db_header_page_size(spool.head)) return *named;
    return page_size_hint(spool).value_or(4096);
}

// The page size the damaged file's own pages are read at, one by one: its
// header's, unless the database size the header names spans the file only
// at another (a page size turned into another valid one) that no log names
// otherwise, else as a copy is made.
uint32_t file_page_size(const DamagedSpool& spool) {
    const auto named = sql::db_header_page_size(spool.head);
    const auto log_size = log_page_size(spool);
    if (auto by_count = sql::db_page_size_by_count(spool.head, spool.bytes);
        by_count && named && *by_count != *named && (!log_size || *log_size == *by_count)) {
        return *by_count;
    }
    return copy_page_size(spool);
}

// Builds in `file` a copy of the damaged spool: its bytes, with page 1
// replaced by `first_page` when given (a rebuilt one, whose header names the
// copy's length: the file in whole pages, a last page it holds in part
// padded with zeros), otherwise padded the same way and up to the length
// its header names when the file is shorter; then its log as `how` says,
// applied in place, page by page. The copy is never held in memory.
Result<CopyImage> build_copy(const DamagedSpool& spool, const fs::path& file,
                             const std::optional<std::string>& first_page, CopyLog how) {
    const uint32_t page_size =
        first_page ? static_cast<uint32_t>(first_page->size()) : copy_page_size(spool);
    const sql::CopyPages pages =
        sql::copy_pages(first_page ? std::string_view() : std::string_view(spool.head), spool.bytes,
                        page_size, sql::MAX_SALVAGE_IMAGE_BYTES);
    const std::uint64_t length = pages.pages * page_size;
    CopyImage::remove_copy(file);
    if (auto w = platform::copy_file_with_head_nofollow(spool.file, file,
                                                        first_page ? *first_page : "", length);
        !w) {
        CopyImage::remove_copy(file);
        return err("a copy could not be written: " + w.error().message());
    }
    CopyImage copy(file, {}, page_size);
    const sql::WalBytes no_log;
    auto log = sql::apply_wal_to_file(file, std::min(spool.bytes, length), page_size,
                                      how == CopyLog::None ? no_log : spool.wal,
                                      how == CopyLog::AsSqlite    ? sql::WalUse::AsSqlite
                                      : how == CopyLog::AsTheyLie ? sql::WalUse::AsTheyLie
                                                                  : sql::WalUse::Intact);
    if (!log) return err("a copy could not be written: " + log.error());
    copy.log = std::move(log).value();
    copy.page_size = copy.log.page_size;
    return copy;
}

// Checks what SQLite read out of a copy against the table scan of the same
// pages, which reads them straight from the file format and never uses a
// page that no intact source holds (a hole: a page past the file's end, a
// page whose newest version only a damaged frame held). SQLite reads such a
// page as the zeros or the older version the copy holds there, so a row it
// reads there whole may hold bytes that were never sent. A waiting row is
// kept only when the scan read its cell and every overflow page whole, in
// the table's tree, with the same sender, text, time, lifetime and mark, or
// found its cell in the tree but not whole (its own framing damaged) and
// the values SQLite read match the checksum they were stored with. One
// whose cell the scan read nowhere in the tree (SQLite read it through a
// page the scan refuses) whose values match the checksum stored with them
// holds bytes that were sent; only its state is in doubt, so it is kept
// as a row found outside the tree is, unless a leaf outside the tree shows
// it delivered. Otherwise it is named as a waiting row not read whole. A
// row SQLite could not read that the scan read whole in the tree joins the
// rows read. Rows
// the scan finds on leaf pages outside the tree, which SQLite cannot reach
// (under a damaged interior page), are kept apart. A row whose text
// `needed` turns down is compared by the sum of its values, and kept so.
// `age_of` tells how old a version of a page the copy holds is (see
// PageAge), which a leaf of the tree older than one outside it disputes.
void prove_by_scan(const CopyImage& copy, TableRead& rows, const TextNeeded& needed,
                   const RootNamedElsewhere& root_elsewhere, const PageAgeOf& age_of) {
    auto pages = sql::FilePages::make(copy.file, copy.page_size, copy.log.holes,
                                      copy.log.part_page, copy.log.part_bytes);
    if (!pages) {
        for (const auto& entry : rows.waiting) rows.unread.waiting.add(entry.first);
        rows.waiting.clear();
        if (rows.failure.empty()) rows.failure = "its pages could not be read: " + pages.error();
        return;
    }
    RecoveryIdRuns proven;
    RecoveryIdRuns doubtful;  // outside the tree, cells of one id that disagree
    const auto read_by_sqlite = [&](int64_t id) {
        return rows.waiting.count(id) != 0 || rows.delivered.contains(id);
    };
    // Where SQLite could not read the index of waiting rows to its end (its
    // schema text damaged, say), the index is read from its own pages in
    // this copy, as page 1's schema names its root: each row it lists that
    // the table marks delivered is witnessed as a row SQLite's listing
    // names is (see read_table), at this copy's age.
    RecoveryIdRuns page_listed;
    if (!rows.index_read) {
        const sql::IndexListing listing = sql::waiting_index_listing(pages.value());
        for (int64_t id : listing.ids) page_listed.add(id);
        if (listing.found && listing.whole) rows.listing = page_listed;
    }
    // Every waiting cell's text: one of a row SQLite read delivered may be
    // the copy disagreeing with itself (see below). And the text of a row
    // the index witnessed waiting.
    const auto want_text = [&rows, &page_listed](int64_t id, bool delivered) {
        return !delivered || rows.witnessed.count(id) != 0 || page_listed.contains(id);
    };
    RecoveryIdRuns witness_proven;
    // Where SQLite read no checksum column, the one the cell holds is
    // taken from the scan (and checked against the values after).
    const auto same = [&](const sql::ScannedRow& r, const FoundRow& f) {
        const bool same_body =
            f.sum_only ? row_checksum(r.id, r.from_id, r.body, r.created_at, r.ttl_seconds,
                                      r.deferred != 0 ? 1 : 0) == *f.sum_only
                       : r.body == f.row.body;
        return r.from_id == f.row.from_id && same_body && r.created_at == f.row.created_at &&
               r.ttl_seconds == f.ttl_seconds && (r.deferred != 0) == f.deferred &&
               (rows.unsummed || r.checksum == f.checksum);
    };
    std::optional<int64_t> rows_top;  // the highest id of a row the scan read whole
    // The ids each leaf page outside the tree holds, and those such a page
    // shows delivered.
    std::map<uint32_t, RecoveryIdRuns> outside_pages;
    RecoveryIdRuns outside_shown;
    // Rows SQLite read waiting that the scan read whole with the same values
    // outside the tree it walked: each leaf that holds such a cell, and the
    // checksum the cell holds. A page copied over another leaves the same
    // cell on two leaves, and only one of them is where the key leads.
    std::map<int64_t, std::vector<std::pair<uint32_t, std::optional<int64_t>>>> by_key;
    // A row the scan read, as kept: without its text when none is needed.
    const auto found = [&needed](sql::ScannedRow& r) {
        FoundRow row = found_row(r);
        if (!needed(r.id)) row.drop_text();
        return row;
    };
    // The ids each leaf page holds, in the tree or outside it.
    std::map<uint32_t, RecoveryIdRuns> leaves;
    RecoveryIdRuns in_tree;  // the ids of every cell the scan read in the tree
    const auto on_row = [&](sql::ScannedRow& r) {
        if (r.whole && r.in_tree) rows_top = std::max(rows_top.value_or(kLowestId), r.id);
        leaves[r.leaf_page].add(r.id);
        if (r.in_tree) {
            in_tree.add(r.id);
            // A row the index lists waiting, read delivered: its cell must
            // hold what SQLite read, but for its mark.
            if (auto w = rows.witnessed.find(r.id); w != rows.witnessed.end()) {
                if (r.whole ? same(r, w->second)
                            : w->second.checksum && w->second.matches_checksum()) {
                    witness_proven.add(r.id);
                }
            } else if (page_listed.contains(r.id) && rows.waiting.count(r.id) == 0 &&
                       (rows.delivered.contains(r.id) || (r.whole && r.delivered != 0))) {
                // Read delivered in the tree, listed waiting by the index's
                // own pages: its text is the cell's, read whole here.
                if (r.whole && r.delivered != 0) {
                    rows.witnessed.emplace(r.id, found(r));
                    witness_proven.add(r.id);
                } else {
                    rows.unread.waiting.add(r.id);
                    rows.witnessed_unread.add(r.id);
                }
            }
            auto at = rows.waiting.find(r.id);
            if (at != rows.waiting.end()) {
                if (r.whole && r.delivered == 0 && same(r, at->second)) {
                    if (rows.unsummed) at->second.checksum = r.checksum;
                    proven.add(r.id);
                } else if (!r.whole && at->second.checksum && at->second.matches_checksum()) {
                    // Its cell lies in the tree on an intact page, but the
                    // cell's own framing is damaged (a payload length that
                    // overruns the values): what SQLite read of it is proven
                    // by the checksum it was stored with.
                    proven.add(r.id);
                }
                return;
            }
            if (!r.whole) return;
            // Only the scan reads the cell, on a leaf whose cell pointers
            // lead off its cells (a damaged page), and no checksum proves
            // what the cell holds: a damaged byte of its text cannot be told
            // from one that was sent.
            const bool text_unproven = r.damaged_leaf && !r.checksum && r.delivered == 0;
            if (rows.delivered.contains(r.id)) {
                // SQLite read it delivered on another page than the one the
                // scan reads it waiting on, whole, in the tree: the copy
                // disagrees with itself. It is kept both ways, which brings
                // it back waiting and names it undecided; a text the scan
                // cannot prove leaves it waiting unread, its delivered
                // reading standing beside that.
                if (text_unproven) {
                    rows.unread.waiting.add(r.id);
                    rows.witnessed_unread.add(r.id);
                } else if (r.delivered == 0 && rows.waiting.emplace(r.id, found(r)).second) {
                    proven.add(r.id);
                }
                return;
            }
            // SQLite could not read it; the scan read it whole in the tree.
            if (r.delivered != 0) {
                rows.delivered.add(r.id);
            } else if (text_unproven) {
                rows.unread.waiting.add(r.id);
            } else {
                proven.add(r.id);
                rows.waiting.emplace(r.id, found(r));
            }
            return;
        }
        outside_pages[r.leaf_page].add(r.id);
        if (r.whole && r.delivered != 0) outside_shown.add(r.id);
        // A row SQLite read waiting, whole here with the same values, where
        // the walk of the whole tree did not reach it: in the tree when its
        // key leads from the root to this leaf (see below).
        if (auto at = rows.waiting.find(r.id); at != rows.waiting.end() && !proven.contains(r.id) &&
                                               r.whole && r.delivered == 0 && same(r, at->second)) {
            by_key[r.id].emplace_back(r.leaf_page, r.checksum);
        }
        // A row SQLite read waiting that no intact page of the tree holds
        // (it reached it through a page that is a hole) is as unproven in
        // its place as one SQLite cannot reach: its intact cell here is
        // taken as found outside the tree.
        const bool unproven = rows.waiting.count(r.id) != 0 && !proven.contains(r.id);
        if ((read_by_sqlite(r.id) && !unproven) || !r.whole) return;
        if (r.delivered != 0) {
            if (!unproven) rows.outside_delivered.add(r.id);
            return;
        }
        auto at = rows.outside.find(r.id);
        if (at == rows.outside.end()) {
            rows.outside.emplace(r.id, found(r));
        } else if (!same(r, at->second)) {
            doubtful.add(r.id);
        }
    };
    const sql::RootElsewhere root = [&] { return root_elsewhere(copy.page_size); };
    const sql::TableScan scan =
        sql::scan_messages_table(pages.value(), 0, false, want_text, on_row, root);
    rows.tree_whole = scan.tree_whole;
    std::string leaf_bytes;
    std::string copy_bytes;
    for (const auto& [id, leaves_found] : by_key) {
        const auto leads = [&, key = id](uint32_t leaf) {
            return sql::key_leads_to(pages.value(), scan.root, key, leaf);
        };
        uint32_t tree_leaf = 0;
        auto found_at = std::find_if(leaves_found.begin(), leaves_found.end(),
                                     [&](const auto& leaf) { return leads(leaf.first); });
        if (found_at != leaves_found.end()) tree_leaf = found_at->first;
        // A leaf copied byte for byte over another page holds the same cell,
        // leading into the same overflow pages: where the copy's reading
        // claimed them first, the leaf the key leads to could not read its
        // cell whole, yet it holds what the copy read.
        for (auto leaf = leaves_found.begin(); tree_leaf == 0 && leaf != leaves_found.end();
             ++leaf) {
            if (!pages.value().read(leaf->first, copy_bytes)) continue;
            for (const auto& [page, ids] : outside_pages) {
                if (page == leaf->first || !ids.contains(id) || !leads(page)) continue;
                if (pages.value().read(page, leaf_bytes) && leaf_bytes == copy_bytes) {
                    tree_leaf = page;
                    found_at = leaf;
                    break;
                }
            }
        }
        if (tree_leaf == 0) continue;
        if (rows.unsummed) rows.waiting.at(id).checksum = found_at->second;
        proven.add(id);
        rows.outside.erase(id);
        // A leaf its key leads to is a page of the tree: it disputes nothing.
        outside_pages.erase(tree_leaf);
    }
    // The ids the unusable pages would hold are bounded by what SQLite read
    // of the table's end, not by keys the scan read on damaged pages.
    const std::optional<int64_t> read_top = rows.top;
    if (rows_top) rows.top = std::max(rows.top.value_or(kLowestId), *rows_top);
    for (auto at = rows.waiting.begin(); at != rows.waiting.end();) {
        if (proven.contains(at->first)) {
            ++at;
            continue;
        }
        // Found whole outside the tree: it comes back as such a row does.
        // So does a row whose cell the scan read nowhere in the tree (SQLite
        // read it through a page the scan refuses) when the values SQLite
        // read match the checksum stored with them: those bytes were sent,
        // only its state is unproven. A leaf outside the tree that shows it
        // delivered, or a cell of its id in the tree that does not hold what
        // SQLite read, leaves it unread.
        const int64_t id = at->first;
        if (rows.outside.count(id) == 0) {
            if (at->second.checksum && at->second.matches_checksum() && !in_tree.contains(id) &&
                !outside_shown.contains(id)) {
                rows.outside.emplace(id, std::move(at->second));
            } else {
                rows.unread.waiting.add(id);
            }
        }
        at = rows.waiting.erase(at);
    }
    // A row SQLite read delivered, listed waiting by the index's own pages,
    // whose cell the walk of the tree did not read: its delivered reading is
    // no more proven than the witness.
    page_listed.each([&rows](int64_t id) {
        if (rows.delivered.contains(id) && rows.witnessed.count(id) == 0 &&
            !rows.witnessed_unread.contains(id)) {
            rows.unread.waiting.add(id);
            rows.witnessed_unread.add(id);
        }
    });
    for (auto at = rows.witnessed.begin(); at != rows.witnessed.end();) {
        if (witness_proven.contains(at->first)) {
            ++at;
            continue;
        }
        // Its cell does not hold what SQLite read: it waits unread, named,
        // and its delivered reading stands beside the witness.
        rows.unread.waiting.add(at->first);
        rows.witnessed_unread.add(at->first);
        at = rows.witnessed.erase(at);
    }
    // Delivered never returns to waiting, and an id is never given again:
    // a leaf outside the tree that shows a row delivered, or lacks it
    // between ids it holds (a version of the page after it was withdrawn),
    // disputes its reading in the tree.
    for (const auto& [page, ids] : outside_pages) {
        const int64_t first = ids.runs().front().first;
        const int64_t last = ids.runs().back().second;
        for (auto at = rows.waiting.lower_bound(first);
             at != rows.waiting.end() && at->first <= last; ++at) {
            if (!ids.contains(at->first) || outside_shown.contains(at->first)) {
                rows.disputed.add(at->first);
            }
        }
    }
    // A row the tree reads waiting that the copy's index of waiting rows,
    // read to its end, does not list: the index is a witness of the same
    // age that it no longer waits (its delivered mark turned by damage),
    // or the index is stale or damaged. Which is true cannot be told, so
    // it waits, named, as one read both ways.
    if (rows.listing) {
        for (const auto& entry : rows.waiting) {
            if (!rows.listing->contains(entry.first)) rows.disputed.add(entry.first);
        }
    }
    // A leaf of the tree that the file alone holds (no frame of the log
    // writes its page) sharing ids with a leaf outside the tree that is the
    // newest committed version of its own page: no two leaves of one state
    // hold the same id, and every frame of the log was written after that
    // file page, so the tree's leaf is an older version of the other (a
    // page moved into the tree's place). A row it shows waiting that the
    // newer leaf lacks (past its last id too: withdrawn since, or moved on
    // by a split) or shows delivered is disputed.
    std::string tree_bytes;
    std::string outside_bytes;
    for (const auto& [tree_page, tree_ids] : leaves) {
        if (outside_pages.contains(tree_page) || !age_of) continue;
        bool tree_read = false;
        for (const auto& [page, ids] : outside_pages) {
            if (ids.runs().front().first > tree_ids.runs().back().second ||
                ids.runs().back().second < tree_ids.runs().front().first ||
                tree_ids.minus(ids).count() == tree_ids.count()) {
                continue;  // none shared
            }
            if (!tree_read) {
                if (!pages.value().read(tree_page, tree_bytes) ||
                    age_of(tree_page, tree_bytes) != PageAge::FileOnly) {
                    break;
                }
                tree_read = true;
            }
            if (!pages.value().read(page, outside_bytes) ||
                age_of(page, outside_bytes) != PageAge::LogNewest) {
                continue;
            }
            for (auto at = rows.waiting.lower_bound(tree_ids.runs().front().first);
                 at != rows.waiting.end() && at->first <= tree_ids.runs().back().second; ++at) {
                if (tree_ids.contains(at->first) &&
                    (!ids.contains(at->first) || outside_shown.contains(at->first))) {
                    rows.disputed.add(at->first);
                }
            }
        }
    }
    for (const auto& [page, ids] : leaves) {
        RecoveryIdRuns span;
        span.add_run(ids.runs().front().first, ids.runs().back().second);
        const RecoveryIdRuns gaps = span.minus(ids);
        for (auto [first, last] : gaps.runs()) rows.lacked.add_run(first, last);
    }
    // A row whose leftover cells disagree cannot be told whole.
    for (auto [first, last] : doubtful.runs()) {
        for (auto at = rows.outside.lower_bound(first);
             at != rows.outside.end() && at->first <= last;) {
            rows.unread.waiting.add(at->first);
            at = rows.outside.erase(at);
        }
    }
    // The ids the tree's unusable pages would hold that no copy's row names
    // may have held a message.
    for (auto [first, last] : scan.unreached_ids) {
        first = std::max<int64_t>(first, 1);
        if (!read_top) continue;
        last = std::min(last, *read_top);
        if (first > last) continue;
        RecoveryIdRuns run;
        run.add_run(first, last);
        RecoveryIdRuns known = rows.delivered;
        for (const auto& entry : rows.waiting) known.add(entry.first);
        for (const auto& entry : rows.outside) known.add(entry.first);
        for (auto [a, b] : rows.outside_delivered.runs()) known.add_run(a, b);
        const RecoveryIdRuns unknown = run.minus(known);
        for (auto [a, b] : unknown.runs()) rows.unread.place.add_run(a, b);
    }
}

// Takes out of the rows read the waiting ones (in the table's tree or
// outside it) whose stored checksum does not match their values: a page
// changed under them, and both readings read the same changed page. They
// are never re-queued; they are named.
void keep_matching_checksums(TableRead& rows) {
    for (auto* found : {&rows.waiting, &rows.outside, &rows.witnessed}) {
        for (auto at = found->begin(); at != found->end();) {
            if (at->second.matches_checksum()) {
                ++at;
                continue;
            }
            rows.unread.mismatch.add(at->first);
            at = found->erase(at);
        }
    }
}

// What one copy of a damaged file yielded.
struct CopyRead {
    bool table_whole = false;  // every row of its table read, and SQLite's check passing
    bool whole = false;        // that, and its log yielded every committed transaction
    // Its index of waiting rows confirms every delivered mark its table
    // holds (see TableRead::marks_unconfirmed).
    bool marks_confirmed = false;
    std::size_t rows = 0;      // rows read out of it
    std::string problem;       // what stood in the way, when not whole
    // Read whole: why it is not proven the newest committed state; empty
    // when it is.
    std::string not_newest;
};

// Whether SQLite's check of a copy finds nothing, or nothing but pages that
// neither a tree nor the list of free pages uses, which together are a
// list of free pages themselves: a chain of trunk pages, from one that no
// other names, each naming at least one leaf, that names every one of them
// and nothing else. A copy whose first page was rebuilt without the damaged
// one's list has its free pages so. Any other page that nothing uses (one
// that damage cut off a tree, a page of zeros, a hole of the copy) fails.
bool copy_checks_whole(const CopyImage& copy) {
    constexpr std::uint32_t kMostProblems = 100000;
    auto problems = sql::quick_check_problems(copy.file, kMostProblems);
    if (!problems) return false;
    if (problems.value().empty()) return true;
    if (problems.value().size() >= kMostProblems) return false;
    std::set<uint32_t> unused;
    for (const std::string& problem : problems.value()) {
        // "Page N is never used" (older SQLite: "Page N: never used").
        unsigned long long number = 0;
        int used = 0;
        if (std::sscanf(problem.c_str(), "Page %llu is never used%n", &number, &used) != 1 ||
            static_cast<std::size_t>(used) != problem.size()) {
            used = 0;
            if (std::sscanf(problem.c_str(), "Page %llu: never used%n", &number, &used) != 1 ||
                static_cast<std::size_t>(used) != problem.size()) {
                return false;
            }
        }
        if (number < 2 || number > UINT32_MAX) return false;
        unused.insert(static_cast<uint32_t>(number));
    }
    for (uint32_t hole : copy.log.holes) {
        if (unused.contains(hole)) return false;
    }
    auto file = platform::open_regular_for_read(copy.file, platform::LastLink::Refuse);
    if (!file) return false;
    // Each unused page read as a trunk page: the next trunk, then its leaves.
    std::map<uint32_t, std::pair<uint32_t, std::vector<uint32_t>>> trunks;
    std::set<uint32_t> named_next;
    for (uint32_t number : unused) {
        auto page = platform::read_at(file.value().get(), copy.page_size,
                                      std::uint64_t{number - 1} * copy.page_size);
        if (!page || page.value().size() < copy.page_size) return false;
        const uint32_t next = be32(page.value(), 0);
        const uint32_t count = be32(page.value(), 4);
        if (count == 0 || count > (copy.page_size - 8) / 4) continue;
        if (next != 0 && !unused.contains(next)) continue;
        std::vector<uint32_t> leaves;
        for (uint32_t i = 0; i < count; ++i) leaves.push_back(be32(page.value(), 8 + 4 * i));
        if (!std::all_of(leaves.begin(), leaves.end(),
                         [&](uint32_t leaf) { return unused.contains(leaf); })) {
            continue;
        }
        trunks[number] = {next, std::move(leaves)};
        if (next != 0) named_next.insert(next);
    }
    for (const auto& entry : trunks) {
        const uint32_t head = entry.first;
        if (named_next.contains(head)) continue;
        std::set<uint32_t> listed;
        for (uint32_t at = head; at != 0;) {
            const auto trunk = trunks.find(at);
            if (trunk == trunks.end() || !listed.insert(at).second) break;
            for (uint32_t leaf : trunk->second.second) listed.insert(leaf);
            at = trunk->second.first;
        }
        if (listed == unused) return true;
    }
    return false;
}

// Reads the rows of a copy of the damaged file, made as `how` says, and
// hands them to `found` as that copy's readings (`proven_size`: whether
// its page size is proven otherwise than by this reading; `log_unread`:
// the damaged file's log holds frames, none of which could be read;
// `not_newest_why`: why a copy is not proven the newest committed state,
// empty when it is, asked only of a copy read whole or whose log was
// applied whole; `age_of`: how old a version of a page the copy holds is).
CopyRead read_copy(const CopyImage& copy, CopyLog how, bool proven_size, bool log_unread,
                   const std::function<std::string()>& not_newest_why,
                   const RootNamedElsewhere& root_elsewhere, const PageAgeOf& age_of,
                   RowReadings& found) {
    // A copy older than the newest does not hold the text of a row that
    // the newest copies, at a proven page size, already settle.
    const TextNeeded needed = [&](int64_t id) {
        return how == CopyLog::Applied || !found.settled(id);
    };
    TableRead rows = read_table(copy.file, copy.page_size, needed);
    prove_by_scan(copy, rows, needed, root_elsewhere, age_of);
    keep_matching_checksums(rows);
    CopyRead read;
    const bool all_rows = rows.failure.empty() && rows.unread.empty() && rows.tree_whole &&
                          rows.outside.empty();
    read.table_whole = all_rows && copy_checks_whole(copy);
    // A copy as SQLite reads the log holds every transaction up to its own
    // state, those it leaves out being later ones.
    read.whole = read.table_whole && (copy.log.complete || how == CopyLog::AsSqlite);
    read.rows = rows.rows();
    read.marks_confirmed = !rows.marks_unconfirmed;
    // Only a copy that holds every transaction up to its own state shows
    // what was withdrawn. A table read whole proves the page size. A copy
    // with a log of which no frame could be read holds the file alone, as
    // old as it: what the log's transactions marked or deleted it shows
    // as the file held it.
    const bool applied = (how == CopyLog::Applied || how == CopyLog::AsTheyLie) &&
                         !(log_unread && !copy.log.complete);
    const int age = applied ? 2 : how == CopyLog::AsSqlite ? 1 : 0;
    if (read.whole && how != CopyLog::AsTheyLie) read.not_newest = not_newest_why();
    // A copy whose log could not be applied whole, or that is not proven
    // the newest committed state, may hold an older version of a page; a
    // copy of the file alone, with no log to miss, does not. A log applied
    // whole in an order that rests on a guess may still have put an older
    // frame's page over a newer one that verifies where it lies: such a
    // copy is the newest state only where every page those frames write
    // holds its newest version, whether it reads whole or not.
    const bool newest =
        age == 2 && how != CopyLog::AsTheyLie &&
        (read.whole ? read.not_newest.empty() : copy.log.complete && not_newest_why().empty());
    found.add(rows, CopySource{age, proven_size || read.table_whole, read.whole, newest,
                               how == CopyLog::AsTheyLie, how == CopyLog::None && !log_unread});
    if (!copy.log.complete) {
        read.problem = copy.log.unread;
    } else if (!rows.tree_whole && rows.failure.empty()) {
        read.problem = "pages of its messages table's tree could not be read";
    } else if (!all_rows) {
        read.problem =
            "its messages table could not be read whole (" +
            (rows.failure.empty() ? std::string("rows that cannot be read") : rows.failure) + ")";
    } else if (!read.table_whole) {
        read.problem = "SQLite's check of it finds damage that may hide rows";
    } else if (!read.marks_confirmed) {
        read.problem =
            "its index of waiting messages could not be read whole or does not list every "
            "message its table holds waiting, so no message the table marks delivered is "
            "confirmed delivered";
    }
    return read;
}

// Reads, after its first reading, the waiting rows that a copy's unproven
// pages (holes whose most likely bytes can be told, see sql::WalSalvage)
// make whole and that `found` does not hold: those pages are written into
// the copy (a lost frame's page from the log `wal`; the others it holds
// already) and the table scanned again with them read as intact. The rows
// go into `rows` (the first copy that finds one wins); what they are worth
// is decided once every copy was read (RecoveredRows::take_unproven).
void read_unproven(const CopyImage& copy, const sql::WalBytes& wal, const RowReadings& found,
                   std::map<int64_t, FoundRow>& rows) {
    if (copy.log.unproven.empty()) return;
    {
        auto fd = platform::open_in_place_nofollow(copy.file);
        if (!fd) return;
        std::string scratch;
        for (const auto& page : copy.log.unproven) {
            if (!page.log_offset || *page.log_offset + copy.page_size > wal.size()) continue;
            if (platform::write_all_at(fd.value().get(),
                                       wal.read(*page.log_offset, copy.page_size, scratch),
                                       uint64_t{page.page - 1} * copy.page_size)) {
                return;
            }
        }
    }
    // Both ascending.
    std::vector<uint32_t> holes;
    auto told = copy.log.unproven.begin();
    for (uint32_t hole : copy.log.holes) {
        while (told != copy.log.unproven.end() && told->page < hole) ++told;
        if (told == copy.log.unproven.end() || told->page != hole) holes.push_back(hole);
    }
    auto pages = sql::FilePages::make(copy.file, copy.page_size, std::move(holes),
                                      copy.log.part_page, copy.log.part_bytes);
    if (!pages) return;
    const auto want_text = [&](int64_t id, bool delivered) {
        return !delivered && !found.holds(id) && rows.count(id) == 0;
    };
    const auto on_row = [&](sql::ScannedRow& r) {
        if (!r.whole || r.delivered != 0 || found.holds(r.id) || rows.count(r.id) != 0) return;
        rows.emplace(r.id, found_row(r));
    };
    sql::scan_messages_table(pages.value(), 0, false, want_text, on_row);
}

// The newest committed state as the log's frames that verify where they
// lie tell it, apart from how a copy is built: the database size the last
// of them that commits names, and the newest committed version of each page
// they write. Versions that only frames that do not verify in place hold
// (moved ones, whose transaction a salvage places by their checksums, and
// frames after the last commit that verifies) may stand in the copy too.
struct LogNewest {
    std::optional<uint64_t> pages;
    std::map<uint32_t, uint64_t> newest;  // page → the offset of its bytes in the log
    std::multimap<uint32_t, uint64_t> others;
    std::vector<uint64_t> other_sizes;  // named by commit frames that do not verify in place
    std::set<uint32_t> written;         // every page a frame of the log writes
    uint32_t page_size = 0;             // of the frames; 0 when none can be read
    // The pages the file and the log's frames hold: a commit naming more
    // names a size no page was ever written for (damage the check of the
    // log reports), which no copy can be held to.
    uint64_t held = 0;
};

LogNewest log_newest(const DamagedSpool& spool) {
    LogNewest out;
    std::map<uint32_t, uint64_t> pending;  // since the last commit that verifies
    out.page_size = sql::for_each_wal_frame(
        spool.wal, frames_page_size(spool), [&](const sql::WalFrame& frame) {
            out.held = std::max<uint64_t>(out.held, frame.page);
            out.written.insert(frame.page);
            if (!frame.verifies) {
                out.others.emplace(frame.page, frame.offset);
                if (frame.commit_size != 0) out.other_sizes.push_back(frame.commit_size);
                return;
            }
            pending[frame.page] = frame.offset;
            if (frame.commit_size == 0) return;
            for (const auto& [page, offset] : pending) out.newest[page] = offset;
            pending.clear();
            out.newest.erase(out.newest.upper_bound(frame.commit_size), out.newest.end());
            out.pages = frame.commit_size;
        });
    for (const auto& [page, offset] : pending) out.others.emplace(page, offset);
    if (out.page_size != 0) {
        out.held = std::max<uint64_t>(out.held, sql::wal::file_pages(spool.bytes, out.page_size));
    }
    return out;
}

// Why the copy `copy`, read whole, is not the newest committed state the
// log's frames that verify tell (see LogNewest); empty when it is: as long
// as the newest commit names (where the file and the log hold that many
// pages), each page those frames write holding its
// newest committed version (or one a frame that does not verify in place
// holds). Read page by page. Where no commit of the log names the newest
// size, the damaged file's header (`head`) names it when its database size
// is current: a copy of fewer pages (one whose rebuilt first page names
// the length of a file cut short) holds only part of that state.
std::string not_newest(const CopyImage& copy, const LogNewest& log, const sql::WalBytes& wal,
                       std::string_view head) {
    std::error_code ec;
    const uint64_t pages = fs::file_size(copy.file, ec) / copy.page_size;
    if (ec) return "its length could not be read: " + ec.message();
    if (!log.pages) {
        if (const auto named = sql::db_named_pages(head, copy.page_size); named && pages < *named) {
            return "the copy read whole holds " + std::to_string(pages) +
                   " pages where the file's header names " + std::to_string(*named) +
                   ": the file was cut short";
        }
    }
    if (log.page_size == 0 || log.page_size != copy.page_size) return {};
    if (log.pages && *log.pages <= log.held && pages != *log.pages &&
        std::find(log.other_sizes.begin(), log.other_sizes.end(), pages) == log.other_sizes.end()) {
        return "the copy read whole holds " + std::to_string(pages) +
               " pages where the newest commit of the write-ahead log names " +
               std::to_string(*log.pages);
    }
    auto file = sql::FilePages::make(copy.file, copy.page_size);
    if (!file) return file.error();
    std::string page;
    std::string scratch;
    for (const auto& [number, offset] : log.newest) {
        if (!file.value().read(number, page)) page.assign(copy.page_size, '\0');
        if (page == wal.read(offset, copy.page_size, scratch)) continue;
        const auto [from, to] = log.others.equal_range(number);
        if (std::any_of(from, to, [&](const auto& other) {
                return wal.read(other.second, copy.page_size, scratch) == page;
            })) {
            continue;
        }
        return "page " + std::to_string(number) +
               " of the copy read whole is not the newest version that the write-ahead log's "
               "committed frames hold";
    }
    return {};
}

// Calls `on_page(bytes, number, usable, verifies)` for every version of
// every page that the damaged file and its log hold, each read alone,
// without SQLite: its bytes, its page number, how many of its bytes are used
// (the page size less the bytes the header reserves at the end of each
// page) and whether it verifies where it lies (true for the file's pages).
// The file's pages first, then the log's frames in the order they lie.
template <typename OnPage>
void for_each_page_version(const DamagedSpool& spool, OnPage&& on_page) {
    // The bytes reserved at the end of each page, as the header names them.
    const auto usable = [&spool](uint32_t page_size) {
        const uint32_t reserved =
            spool.head.size() > 20 && sql::db_header_page_size(spool.head) == page_size
                ? static_cast<unsigned char>(spool.head[20])
                : 0;
        return page_size - reserved >= 480 ? page_size - reserved : page_size;
    };
    const uint32_t file_page = file_page_size(spool);
    if (auto file = sql::FilePages::make(spool.file, file_page)) {
        std::string page;
        for (uint32_t number = 1; number <= file.value().page_count(); ++number) {
            if (file.value().read(number, page)) on_page(page, number, usable(file_page), true);
        }
    }
    sql::for_each_wal_frame(
        spool.wal, frames_page_size(spool), [&](const sql::WalFrame& frame) {
            on_page(frame.bytes, frame.page, usable(static_cast<uint32_t>(frame.bytes.size())),
                    frame.verifies);
        });
}

// The root of the messages table that schema leaves among every version of
// every page of `page_size` bytes name (see
// sql::messages_root_on_schema_page): frames that do not verify included,
// as a table's root never moves in a file without auto-vacuum, and the
// copy that asks takes it only where its own pages could hold it. 0 when
// none names one, or two versions name two roots.
uint32_t root_on_schema_leaves(const DamagedSpool& spool, uint32_t page_size) {
    uint32_t root = 0;
    bool two = false;
    for_each_page_version(spool, [&](std::string_view bytes, uint32_t number, uint32_t usable,
                                     bool) {
        if (bytes.size() != page_size || two) return;
        const auto named = sql::messages_root_on_schema_page(bytes, number, usable);
        if (!named) return;
        two = root != 0 && root != *named;
        root = *named;
    });
    return two ? 0 : root;
}

// The same for the file's pages and the log's frames that verify alone.
template <typename OnPage>
void for_each_intact_page(const DamagedSpool& spool, OnPage&& on_page) {
    for_each_page_version(spool, [&](std::string_view bytes, uint32_t number, uint32_t usable,
                                     bool verifies) {
        if (verifies) on_page(bytes, number, usable);
    });
}

// One version of one page, as for_each_page_version gives it.
struct PageVersion {
    std::string_view bytes;
    uint32_t page = 0;
    uint32_t usable = 0;
    bool verifies = false;
};

// Calls `on_version` for every version of every page (see
// for_each_page_version) with the cells of a table leaf page of the
// messages table's shape it holds (none for any other page).
void each_page_version(
    const DamagedSpool& spool,
    const std::function<void(const PageVersion& version, const std::vector<sql::LeafRow>& rows)>&
        on_version) {
    std::vector<sql::LeafRow> rows;
    for_each_page_version(spool, [&](std::string_view bytes, uint32_t number, uint32_t usable,
                                     bool verifies) {
        rows.clear();
        sql::messages_leaf_rows(bytes, number, usable,
                                [&rows](const sql::LeafRow& row) { rows.push_back(row); });
        on_version(PageVersion{bytes, number, usable, verifies}, rows);
    });
}

// The ids of the rows that a page of the damaged file, or a frame of its
// log that verifies, shows waiting: each cell of a table leaf page of the
// messages table's shape whose delivered column that page holds as 0.
// With `failing`, the ids that only frames that do not verify where they
// lie show waiting (a moved frame, a copy, a frame whose bytes or salts
// are damaged), apart.
RecoveryIdRuns shown_waiting(const DamagedSpool& spool, RecoveryIdRuns* failing = nullptr) {
    RecoveryIdRuns ids;
    RecoveryIdRuns unverified;
    each_page_version(spool, [&](const PageVersion& version,
                                 const std::vector<sql::LeafRow>& rows) {
        for (const auto& row : rows) {
            if (!row.delivered || *row.delivered != 0) continue;
            (version.verifies ? ids : unverified).add(row.id);
        }
    });
    if (failing != nullptr) *failing = unverified.minus(ids);
    return ids;
}

// The leaves in frames of the log that do not verify that lack ids
// between ids they hold: table leaves of the messages table's shape whose
// every cell reads as a row of that shape, ids strictly ascending, so that
// no damaged cell passes for an absent one. A table's leaf holds every row
// of its id range, and an id is never given again nor its row put back, so
// such a leaf was written after those rows were deleted, whatever the
// frame's age.
//
// A flipped bit of a cell's rowid may turn it into another row's id (the
// row of 36 read as 32, still ascending), its own id then lacked though
// the row was never deleted. So a leaf one of whose cells holds the row a
// cell of another id holds, read whole, in any version of a page (the same
// sender, text, time, lifetime and stored checksum; the delivered and
// deferred marks are not compared, as they change between versions of a
// row) tells nothing.
std::vector<UnverifiedLeaf> unverified_leaves(const DamagedSpool& spool) {
    // A cell of such a leaf read whole: its id and what it holds of its row,
    // but for the marks.
    struct OwnCell {
        int64_t id = 0;
        std::string from_id, body;
        int64_t created_at = 0, ttl_seconds = 0;
        std::optional<int64_t> checksum;
    };
    struct Found {
        UnverifiedLeaf leaf;
        std::vector<OwnCell> cells;
        bool another_row = false;  // a cell holds the row of another id
    };
    std::vector<Found> found;
    RecoveryIdRuns verified;  // the ids of the cells the file's pages and verifying frames hold
    each_page_version(spool, [&](const PageVersion& version,
                                 const std::vector<sql::LeafRow>& rows) {
        if (version.verifies) {
            for (const auto& row : rows) verified.add(row.id);
        }
        if (version.verifies || version.page == 1 || rows.size() < 2 ||
            version.bytes.size() < 8) {
            return;
        }
        const auto byte = [&version](std::size_t i) {
            return static_cast<unsigned char>(version.bytes[i]);
        };
        if (rows.size() != (std::size_t{byte(3)} << 8 | byte(4))) return;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            if (rows[i].id <= rows[i - 1].id) return;
        }
        Found leaf;
        for (const auto& row : rows) leaf.leaf.held.add(row.id);
        RecoveryIdRuns span;
        span.add_run(rows.front().id, rows.back().id);
        leaf.leaf.lacked = span.minus(leaf.leaf.held);
        if (leaf.leaf.lacked.empty()) return;
        for (const auto& row : rows) {
            if (!row.values) continue;
            leaf.cells.push_back({row.id, row.values->from_id, row.values->body,
                                  row.values->created_at, row.values->ttl_seconds,
                                  row.checksum});
        }
        found.push_back(std::move(leaf));
    });
    if (found.empty()) return {};
    // The cells of the leaves found, by text, then a second pass over every
    // version of every page for a cell of another id holding the same row:
    // only those cells are kept, never every version's texts.
    std::map<std::string_view, std::vector<std::pair<std::size_t, std::size_t>>> by_body;
    for (std::size_t f = 0; f < found.size(); ++f) {
        for (std::size_t c = 0; c < found[f].cells.size(); ++c) {
            by_body[found[f].cells[c].body].emplace_back(f, c);
        }
    }
    each_page_version(spool, [&](const PageVersion&, const std::vector<sql::LeafRow>& rows) {
        for (const auto& row : rows) {
            if (!row.values) continue;
            const auto at = by_body.find(row.values->body);
            if (at == by_body.end()) continue;
            for (const auto& [f, c] : at->second) {
                const OwnCell& own = found[f].cells[c];
                if (own.id != row.id && own.from_id == row.values->from_id &&
                    own.created_at == row.values->created_at &&
                    own.ttl_seconds == row.values->ttl_seconds && own.checksum == row.checksum) {
                    found[f].another_row = true;
                }
            }
        }
    });
    std::vector<UnverifiedLeaf> leaves;
    for (Found& entry : found) {
        if (entry.another_row) continue;
        entry.leaf.shown = entry.leaf.held.minus(verified).empty();
        leaves.push_back(std::move(entry.leaf));
    }
    return leaves;
}

// Each page's newest proven version: that of the newest committed frame of
// the log that verifies where it lies (see LogNewest), else the file's
// page. It holds the places of those frames, not their bytes: each page is
// read where it lies when asked for. The log's frames are used only when
// their page size is the file's.
class NewestProvenPages final : public sql::PageSource {
  public:
    static std::optional<NewestProvenPages> make(const DamagedSpool& spool, const LogNewest& log) {
        const uint32_t page_size = file_page_size(spool);
        auto file = sql::FilePages::make(spool.file, page_size);
        if (!file) return std::nullopt;
        return NewestProvenPages(spool, log, std::move(file).value());
    }
    uint32_t page_size() const override { return file_.page_size(); }
    uint32_t page_count() const override { return count_; }
    bool hole(uint32_t page) const override { return page == 0 || page > count_; }
    bool read(uint32_t page, std::string& out) const override {
        if (hole(page)) return false;
        if (log_ != nullptr) {
            if (const auto at = log_->newest.find(page); at != log_->newest.end()) {
                out.assign(wal_.read(at->second, page_size(), scratch_));
                // A page of zeros holds nothing, as the file's reads it.
                return out.find_first_not_of('\0') != std::string::npos;
            }
        }
        return file_.read(page, out);
    }

  private:
    NewestProvenPages(const DamagedSpool& spool, const LogNewest& log, sql::FilePages file)
        : file_(std::move(file)), wal_(spool.wal), count_(file_.page_count()) {
        if (log.page_size == file_.page_size() && !log.newest.empty()) {
            log_ = &log;
            count_ = std::max(count_, log.newest.rbegin()->first);
        }
    }
    sql::FilePages file_;
    const sql::WalBytes& wal_;
    const LogNewest* log_ = nullptr;
    uint32_t count_ = 0;
    mutable std::string scratch_;
};

// The last readings, for the ids `ids` that no copy brought back: every
// version of every page the file and its log hold, frames that do not
// verify included (a cell can be read from any bytes). An id's newest
// reading there (a later frame is newer than an earlier one and than the
// file) decides whether it waits; a later version of the same page from a
// frame that verifies, without it, shows it gone (withdrawn, purged or
// moved). When it waits, a version whose record matches its stored
// checksum gives its row: a record that lies whole on its page, or one
// whose overflow chain reads whole through the newest proven version of
// each of its pages (see NewestProvenPages), none of them claimed by a
// chain read so before (a chain that does not give its row claims none).
// A row without a checksum is never taken so.
//
// `unverified` (among `ids`): ids that only frames that do not verify
// where they lie show waiting, which no copy read. Such a frame is older
// than any proven version of the same page (the file's, or a frame's that
// verifies): its reading is left out where a proven version of its page
// holds ids on both sides of the id without it, or a proven version of any
// page shows it delivered. Those of them whose newest reading left shows
// them waiting with no version giving their row go into `unread`.
std::map<int64_t, FoundRow> rows_from_page_versions(const DamagedSpool& spool,
                                                    const LogNewest& log,
                                                    const RecoveryIdRuns& ids,
                                                    const RecoveryIdRuns& unverified,
                                                    RecoveryIdRuns& unread) {
    struct Newest {
        uint32_t page = 0;
        bool waits = false;
    };
    std::map<int64_t, Newest> newest;
    std::map<int64_t, FoundRow> rows;
    if (ids.empty()) return rows;
    // The proven versions' word on the unverified ids: the pages whose
    // proven version lacks one between ids it holds, and those shown
    // delivered.
    std::set<std::pair<uint32_t, int64_t>> proven_lacks;
    RecoveryIdRuns proven_delivered;
    if (!unverified.empty()) {
        each_page_version(spool, [&](const PageVersion& version,
                                     const std::vector<sql::LeafRow>& rows_here) {
            if (!version.verifies || rows_here.empty()) return;
            RecoveryIdRuns here;
            for (const auto& row : rows_here) {
                here.add(row.id);
                if (row.delivered && *row.delivered != 0 && unverified.contains(row.id)) {
                    proven_delivered.add(row.id);
                }
            }
            const int64_t first = here.runs().front().first;
            const int64_t last = here.runs().back().second;
            for (auto [a, b] : unverified.runs()) {
                for (int64_t id = std::max(a, first); id <= std::min(b, last); ++id) {
                    if (!here.contains(id)) proven_lacks.emplace(version.page, id);
                    if (id == kHighestId) break;
                }
            }
        });
    }
    const auto overflow = NewestProvenPages::make(spool, log);
    std::set<uint32_t> claimed;  // the overflow pages of the rows taken
    std::vector<uint32_t> chain;
    each_page_version(spool, [&](const PageVersion& version,
                                 const std::vector<sql::LeafRow>& versions) {
        const uint32_t page = version.page;
        if (version.verifies) {
            // Ids last read on this page that this version lacks are gone.
            for (auto& [id, last] : newest) {
                if (last.page != page) continue;
                const bool here = std::any_of(versions.begin(), versions.end(),
                                              [id = id](const auto& row) { return row.id == id; });
                if (!here) last = Newest{};
            }
        }
        for (const auto& row : versions) {
            if (!row.delivered || !ids.contains(row.id)) continue;
            if (!version.verifies && unverified.contains(row.id) &&
                (proven_delivered.contains(row.id) || proven_lacks.count({page, row.id}) != 0)) {
                continue;
            }
            newest[row.id] = Newest{page, *row.delivered == 0};
            if (rows.count(row.id) != 0) continue;
            std::optional<sql::ScannedRow> values = row.values;
            chain.clear();
            if (!values && overflow) {
                values = sql::messages_leaf_row_overflowing(version.bytes, page, version.usable,
                                                            row.cell, *overflow, chain);
            }
            if (!values || !values->checksum ||
                std::any_of(chain.begin(), chain.end(),
                            [&claimed](uint32_t p) { return claimed.count(p) != 0; })) {
                continue;
            }
            FoundRow found = found_row(*values);
            if (!found.matches_checksum()) continue;
            claimed.insert(chain.begin(), chain.end());
            rows.emplace(row.id, std::move(found));
        }
    });
    for (auto at = rows.begin(); at != rows.end();) {
        at = newest[at->first].waits ? std::next(at) : rows.erase(at);
    }
    for (const auto& [id, last] : newest) {
        if (last.waits && unverified.contains(id) && rows.count(id) == 0) unread.add(id);
    }
    return rows;
}

// What the damaged file and its log hold, as the copies need it.
Result<DamagedSpool> look_at(const fs::path& damaged) {
    DamagedSpool spool;
    spool.file = damaged;
    auto head = platform::read_regular_file(damaged, 65536, platform::LastLink::Refuse,
                                            platform::OverLimit::KeepHead);
    if (!head) return err("cannot read " + damaged.string() + ": " + head.error().message());
    spool.head = std::move(head.value().bytes);
    std::error_code ec;
    spool.bytes = fs::file_size(damaged, ec);
    if (ec) return err("cannot read " + damaged.string() + ": " + ec.message());
    fs::path wal_file = damaged;
    wal_file += "-wal";
    if (platform::exists_no_follow(wal_file)) {
        auto log = sql::WalBytes::open(wal_file, platform::LastLink::Refuse);
        if (!log) return err("cannot read " + wal_file.string() + ": " + log.error());
        spool.wal = std::move(log).value();
    }
    if (!sql::db_header_page_size(spool.head) && !log_valid_page_size(spool)) {
        spool.page_size_guessed = true;
        spool.sizes_by_cells = page_sizes_by_cells(damaged);
        if (!spool.sizes_by_cells.empty()) spool.shown_page_size = spool.sizes_by_cells.front();
    }
    return spool;
}

// The most runs of ids the report names in its own words; a longer list
// is written whole to a file beside the set-aside spool, which the report
// names instead.
constexpr std::size_t kMostRunsInRow = 20;

// The ids of a set as the report names them: "3-5, 9", or, for a long
// list, "listed in <file> (N ids)", every id of it written to that file
// (a line per set: its name, a colon, its runs).
class IdLists {
  public:
    explicit IdLists(fs::path file) : file_(std::move(file)) {}
    std::string words(const char* set, const RecoveryIdRuns& ids) {
        if (ids.runs().size() <= kMostRunsInRow) return ids.text();
        lines_ += std::string(set) + ": " + ids.text() + "\n";
        return "listed in " + file_.string() + " (" + std::to_string(ids.count()) + " ids)";
    }
    // Writes the file when a list was long; what went wrong, else empty.
    std::string write() const {
        if (lines_.empty()) return {};
        if (auto w = platform::write_file_nofollow(file_, lines_, platform::WriteMode::Truncate);
            !w) {
            return "the list of ids named could not be written to " + file_.string() + ": " +
                   w.error().message();
        }
        return {};
    }

  private:
    fs::path file_;
    std::string lines_;
};

// The report's words, from the one record of every id named: the Fail
// text of what was not brought back, and the words for rows brought back
// that it names. Each set's words are in this one place.
struct ReportWords {
    std::string unread;    // "; "-joined; empty when every row was read
    std::string requeued;  // " (message(s) … re-queued …)" for each set named
};
ReportWords report_words(const UnreadIds& unread, const RowReadings::Named& named,
                         IdLists& lists) {
    ReportWords out;
    const auto count = [](const RecoveryIdRuns& ids) { return std::to_string(ids.count()); };
    std::vector<std::string> parts;
    if (!unread.mismatch.empty()) {
        parts.push_back(count(unread.mismatch) +
                        " waiting message(s) whose stored checksum does not match their text "
                        "were not brought back (id(s) " +
                        lists.words("checksum does not match", unread.mismatch) + ")");
    }
    if (!unread.waiting.empty()) {
        parts.push_back(count(unread.waiting) +
                        " waiting message(s) could not be read whole and were not brought back "
                        "(id(s) " +
                        lists.words("not read whole", unread.waiting) + ")");
    }
    if (!unread.state.empty()) {
        parts.push_back(count(unread.state) +
                        " message(s) could not be read, whether waiting or delivered unknown "
                        "(id(s) " +
                        lists.words("state not read", unread.state) + ")");
    }
    if (!unread.place.empty()) {
        parts.push_back("the place in the table of id(s) " +
                        lists.words("place not read", unread.place) +
                        " could not be read (each may hold a message, waiting or delivered, or "
                        "none)");
    }
    if (!unread.skipped.empty()) {
        std::string why;
        if (unread.sequence_past_end) {
            why = "the table's sqlite_sequence row names ids up to " +
                  std::to_string(*unread.sequence_past_end) +
                  ", past what the table's last page can hold";
        }
        if (unread.budget_ran_out) {
            why += std::string(why.empty() ? "" : ", and ") + "the lookups' budget ran out";
        }
        parts.push_back("id(s) " + lists.words("not looked up", unread.skipped) +
                        " were not looked up (" + why + ")");
    }
    for (const auto& part : parts) out.unread += (out.unread.empty() ? "" : "; ") + part;
    const struct {
        const RecoveryIdRuns& ids;
        const char* set;
        const char* why;
    } requeued[] = {
        {named.undecided, "shown or not",
         " re-queued although a copy of the same age shows them delivered or gone: which is "
         "true cannot be told; may have been shown already"},
        {named.older, "older copy",
         " re-queued from an older copy of the file than its newest committed state; may have "
         "been shown already"},
        {named.unproven, "unverified log",
         " read from a part of the write-ahead log that could not be verified; may have been "
         "shown or withdrawn already"},
        {named.outside, "outside the tree",
         " found outside the table's tree; may have been shown or withdrawn already"},
        {named.pages, "page version",
         " read only from a version of its page that no copy of the file holds (a frame of "
         "the write-ahead log that could not be placed, or an older page), its checksum "
         "matching; may have been shown or withdrawn already"},
        {named.guessed, "page size guessed",
         " read only at a page size nothing proves, each with a checksum that matches it; may "
         "have been shown or withdrawn already"},
    };
    for (const auto& set : requeued) {
        if (set.ids.empty()) continue;
        out.requeued += " (message(s) " + lists.words(set.set, set.ids) + set.why + ")";
    }
    return out;
}

}  // namespace

Result<SpoolSurvey> survey_damaged_spool(const fs::path& file) {
    auto looked = look_at(file);
    if (!looked) return err(looked.error());
    const DamagedSpool& spool = looked.value();
    SpoolSurvey survey;
    survey.bytes = spool.bytes + spool.wal.size();
    RecoveryIdRuns ids;
    std::optional<int64_t> sequence;
    std::map<int64_t, std::uint64_t> waiting;  // the longest record of each id
    const auto on_row = [&](const sql::LeafRow& row) {
        ids.add(row.id);
        if (row.delivered && *row.delivered == 0) {
            auto& bytes = waiting[row.id];
            bytes = std::max(bytes, row.payload);
        }
    };
    for_each_intact_page(spool, [&](std::string_view page, uint32_t number, uint32_t usable) {
        sql::messages_leaf_rows(page, number, usable, on_row);
        if (auto seq = sql::messages_sequence_on_page(page, number, usable)) {
            sequence = std::max(sequence.value_or(kLowestId), *seq);
        }
    });
    for (const auto& entry : waiting) survey.waiting_bytes += entry.second;
    // The ids given run on from the first with small gaps (rows withdrawn);
    // a cell far past the others is a damaged one, whose id would leave
    // the fresh spool few ids or none.
    std::optional<int64_t> rows_top;
    for (auto [first, last] : ids.runs()) {
        if (last < 1) continue;
        if (rows_top && *rows_top < kHighestId - kSequenceReach &&
            first > *rows_top + kSequenceReach) {
            break;
        }
        rows_top = last;
    }
    survey.highest_id = rows_top;
    if (sequence && sequence_within_reach(*sequence, rows_top, spool.bytes)) {
        survey.highest_id = std::max(rows_top.value_or(kLowestId), *sequence);
    }
    return survey;
}

std::string id_runs_text(const std::vector<int64_t>& ids) {
    RecoveryIdRuns runs;
    for (int64_t id : ids) runs.add(id);
    return runs.text();
}

Result<std::vector<PageRow>> rows_on_pages(const fs::path& file) {
    auto looked = look_at(file);
    if (!looked) return err(looked.error());
    std::vector<PageRow> rows;
    const auto on_row = [&rows](const sql::LeafRow& row) {
        rows.push_back({row.id, row.delivered && *row.delivered == 0, row.checksum});
    };
    for_each_intact_page(looked.value(),
                         [&](std::string_view page, uint32_t number, uint32_t usable) {
                             sql::messages_leaf_rows(page, number, usable, on_row);
                         });
    const auto order = [](const PageRow& a, const PageRow& b) {
        return std::tuple(a.id, a.waiting, a.checksum) < std::tuple(b.id, b.waiting, b.checksum);
    };
    std::sort(rows.begin(), rows.end(), order);
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    return rows;
}

bool SpoolRecovery::names(int64_t id) const {
    auto at = std::upper_bound(named.begin(), named.end(), id,
                               [](int64_t value, const auto& run) { return value < run.first; });
    return at != named.begin() && std::prev(at)->second >= id;
}

Result<SpoolRecovery> recover_waiting_rows(const fs::path& damaged, std::string_view perch_id,
                                           const fs::path& rookery, const KeepRow& keep) {
    auto looked = look_at(damaged);
    if (!looked) return err(looked.error());
    const DamagedSpool& spool = looked.value();
    RowReadings found;
    SpoolRecovery result;
    // The page sizes proven apart from any copy: the file's header's (only
    // where it holds the magic text), and that of a log header that
    // verifies.
    const std::optional<uint32_t> header_size = sql::db_header_page_size(spool.head);
    const std::optional<uint32_t> log_header_size = sql::wal_header_page_size(spool.wal);
    const auto proven = [&](uint32_t size) {
        return size == header_size || size == log_header_size;
    };
    {
        // Copies are read, never the set-aside files: opening a database
        // runs SQLite's recovery over its log, and closing may write. One
        // copy at a time, each removed once read.
        auto scratch = RepairScratch::make(damaged.parent_path());
        if (!scratch) {
            return err(scratch.error());
        }
        const fs::path copy_file = scratch.value().path() / "copy.db";
        // Whether a copy with the log read its table whole: one made of the
        // same pages with its header or first page rebuilt adds nothing.
        bool table_whole = false;
        // The copy that yielded most names what could not be read.
        std::optional<CopyRead> best;
        std::string first_problem;
        // Whether a copy read whole was proven to be the newest committed
        // state, by the log's frames that verify; else why not.
        const LogNewest log = log_newest(spool);
        // The log holds frames, and none can be read (its header and every
        // frame fail): no copy holds its transactions.
        const bool log_unread = log.page_size == 0 && !spool.wal.empty();
        bool newest_read = false;
        // Whether a copy read whole had every delivered mark of its table
        // confirmed by its index of waiting rows.
        bool marks_confirmed = false;
        std::string not_newest_why;
        // Rows found whole only through the copies' unproven pages.
        std::map<int64_t, FoundRow> unproven_rows;
        // Whether a copy's order of the log's frames rests on a guess, and
        // the first page of the copy that yielded most.
        bool order_guessed = false;
        std::optional<std::string> best_first_page;
        // The root that schema leaves among every version of every page
        // name, at each page size a copy asks for (only a copy whose own
        // schema cannot tell it asks).
        std::map<uint32_t, uint32_t> roots_elsewhere;
        const RootNamedElsewhere root_elsewhere = [&](uint32_t page_size) {
            auto at = roots_elsewhere.find(page_size);
            if (at == roots_elsewhere.end()) {
                at = roots_elsewhere.emplace(page_size, root_on_schema_leaves(spool, page_size))
                         .first;
            }
            return at->second;
        };
        // The age of a copy's page, as the log's frames tell it (see
        // PageAge): pages are numbered only at the frames' page size.
        std::string frame_scratch;
        const PageAgeOf page_age = [&](uint32_t number, const std::string& bytes) {
            if (log.page_size == 0 || bytes.size() != log.page_size) return PageAge::Other;
            if (const auto at = log.newest.find(number); at != log.newest.end()) {
                return spool.wal.read(at->second, log.page_size, frame_scratch) == bytes
                           ? PageAge::LogNewest
                           : PageAge::Other;
            }
            return log.written.contains(number) ? PageAge::Other : PageAge::FileOnly;
        };
        const auto read_next = [&](const std::optional<std::string>& first_page, CopyLog how,
                                   bool older) {
            auto copy = build_copy(spool, copy_file, first_page, how);
            if (!copy) {
                if (first_problem.empty()) first_problem = copy.error();
                return;
            }
            const auto why_not_newest = [&] {
                return not_newest(copy.value(), log, spool.wal, spool.head);
            };
            CopyRead read = read_copy(copy.value(), how, proven(copy.value().page_size),
                                      log_unread, why_not_newest, root_elsewhere, page_age, found);
            order_guessed = order_guessed || copy.value().log.order_guessed;
            if (older) return;
            if (read.whole && !newest_read) {
                newest_read = read.not_newest.empty();
                if (!newest_read && not_newest_why.empty()) not_newest_why = read.not_newest;
            }
            result.complete = result.complete || read.whole;
            marks_confirmed = marks_confirmed || (read.whole && read.marks_confirmed);
            table_whole = table_whole || read.table_whole;
            if (!best || read.rows > best->rows) {
                best = std::move(read);
                best_first_page = first_page;
            }
            read_unproven(copy.value(), spool.wal, found, unproven_rows);
        };
        // Newest first: the file with its log, then the same with its
        // header, then its whole first page, rebuilt, where that changes
        // anything.
        read_next(std::nullopt, CopyLog::Applied, false);
        const auto sizes =
            sql::db_page_size_guesses(spool.head, spool.bytes, page_size_hint(spool));
        const auto rebuilt = [&](std::string_view first, uint32_t size) {
            const auto pages =
                sql::copy_pages({}, spool.bytes, size, sql::MAX_SALVAGE_IMAGE_BYTES).pages;
            return sql::rebuilt_first_page(first, spool.head, pages, size);
        };
        const auto read_at = [&](const std::vector<uint32_t>& at) {
            for (std::size_t i = 0; !table_whole && i < at.size(); ++i) {
                std::string first = rebuilt(spool.head, at[i]);
                if (std::string_view(spool.head).substr(0, first.size()) == first) continue;
                read_next(std::move(first), CopyLog::Applied, false);
            }
            // A fresh first page only where no copy could read a row: its
            // schema then cannot be read.
            for (std::size_t i = 0; !table_whole && (!best || best->rows == 0) && i < at.size();
                 ++i) {
                const std::string first = fresh_first_page(scratch.value().path(), at[i]);
                if (!first.empty()) read_next(rebuilt(first, at[i]), CopyLog::Applied, false);
            }
        };
        read_at(sizes);
        // A size only guessed (neither header names one) whose copies read
        // no row of the messages table, nor its schema, is not the only one
        // tried: a wrong guess would leave every row unread, and the next id
        // given below those the file shows.
        if (spool.page_size_guessed && !table_whole && (!best || best->rows == 0)) {
            read_at(sql::db_page_sizes_after_guess(spool.head, spool.bytes, sizes,
                                                   spool.sizes_by_cells));
        }
        // Where the frames' order rests on a guess, the frames as they lie
        // are another order the log may have had: read beside the others,
        // it names the ids whose state the two orders tell apart.
        if (order_guessed) read_next(best_first_page, CopyLog::AsTheyLie, true);
        if (!result.complete && !spool.wal.empty()) {
            // Older: the file with its log as SQLite reads it, every
            // transaction before the first damaged frame (a row that a
            // damaged transaction moved to a lost page is still in it).
            // Last and oldest, the file alone: it still holds what a
            // damaged log may have lost. Their rows join those read so far.
            if (sql::judge_wal(spool.wal, spool.bytes).damaged) {
                read_next(std::nullopt, CopyLog::AsSqlite, true);
            }
            read_next(std::nullopt, CopyLog::None, true);
        }
        // Every reading gathered: each id decided once. Last, and apart
        // from every copy's rows: those only unproven pages held, where
        // nothing proven tells of them.
        found.lacked_unverified(unverified_leaves(spool));
        found.decide();
        found.take_unproven(unproven_rows);
        unproven_rows.clear();
        // The cross-check, apart from every copy: each id that a page of
        // the file or a frame of the log that verifies shows waiting is
        // brought back, or delivered, or absent from a copy of the newest
        // committed state read whole; otherwise its state is unknown.
        RecoveryIdRuns shown_unverified;
        const RecoveryIdRuns unaccounted =
            shown_waiting(spool, &shown_unverified).minus(found.accounted());
        const bool newest_whole = result.complete && newest_read;
        if (!unaccounted.empty() && !newest_whole) found.state_unknown(unaccounted);
        // Ids that only frames that do not verify show waiting, which no
        // copy read (a frame its checksums place elsewhere than it was
        // written, so that a copy applies it before older versions of its
        // page): left to the last readings, apart from every copy, unless a
        // copy of the newest state read whole tells what became of them.
        const RecoveryIdRuns unverified =
            newest_whole ? RecoveryIdRuns() : shown_unverified.minus(found.accounted());
        // Pass only for the newest committed state read whole, its marks
        // confirmed.
        result.complete = newest_whole && marks_confirmed;
        {
            // What no copy brought back, read from every page version left.
            const UnreadIds left = found.unread();
            RecoveryIdRuns ids = left.waiting;
            for (const RecoveryIdRuns* more :
                 {&left.mismatch, &left.state, &left.place, &unverified}) {
                for (auto [first, last] : more->runs()) ids.add_run(first, last);
            }
            RecoveryIdRuns unread_unverified;
            auto rows = rows_from_page_versions(spool, log, ids, unverified, unread_unverified);
            found.take_page_versions(rows);
            found.waiting_unread(unread_unverified);
        }
        const UnreadIds unread = found.unread();
        const RowReadings::Named& named_sets = found.named();
        RecoveryIdRuns named;
        for (const RecoveryIdRuns* ids :
             {&unread.mismatch, &unread.waiting, &unread.state, &unread.place, &unread.skipped,
              &named_sets.undecided, &named_sets.older, &named_sets.unproven, &named_sets.outside,
              &named_sets.guessed, &named_sets.pages}) {
            for (auto [first, last] : ids->runs()) named.add_run(first, last);
        }
        // Pass names nothing.
        if (!named.empty()) result.complete = false;
        fs::path listing = damaged;
        listing += ".named-ids";
        IdLists lists(listing);
        const ReportWords words = report_words(unread, named_sets, lists);
        result.requeued = words.requeued;
        if (!result.complete) {
            result.unread = best ? (best->problem.empty() ? not_newest_why : best->problem)
                            : first_problem.empty() ? "no copy of the file could be read"
                                                    : first_problem;
            if (!words.unread.empty()) {
                result.unread = words.unread + (result.unread.empty() ? "" : "; " + result.unread);
            }
        }
        if (std::string why = lists.write(); !why.empty()) {
            result.complete = false;
            result.unread += (result.unread.empty() ? "" : "; ") + why;
        }
        result.named = named.runs();
        // The next id given lies above every id the row names too.
        result.highest_id = found.top();
        if (!named.empty()) {
            result.highest_id =
                std::max(result.highest_id.value_or(kLowestId), named.runs().back().second);
        }
        if (found.sequence_damaged() &&
            *found.sequence_damaged() > result.highest_id.value_or(kLowestId)) {
            result.sequence_damaged = found.sequence_damaged();
        }
    }
    std::vector<KeptSpoolRow> waiting;
    for (const auto& [id, row] : found.waiting()) {
        if (keep && !keep(id, row.checksum)) continue;
        waiting.push_back({id, row.row.from_id, row.row.body, row.row.created_at, row.ttl_seconds,
                           row.deferred, row.checksum});
    }
    if (auto s = restore_spool_rows(perch_id, waiting, result.highest_id, rookery); !s) {
        return err(s.error());
    }
    result.waiting = waiting.size();
    return result;
}

}  // namespace rook
