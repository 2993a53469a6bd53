#include "common/transport/repair.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/base/big_endian.h"
#include "common/transport/db_image.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "common/transport/wal_check.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"
#include "platform/temp_dir.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLowestId = std::numeric_limits<int64_t>::min();
constexpr int64_t kHighestId = std::numeric_limits<int64_t>::max();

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
    // "3-5, 9", the first `most` runs, then "…".
    std::string text(std::size_t most = 20) const {
        std::string out;
        for (std::size_t i = 0; i < runs_.size(); ++i) {
            if (i == most) {
                out += ", …";
                break;
            }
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
};

// What one copy's table yielded.
struct TableRead {
    std::map<int64_t, FoundRow> waiting;  // with their text
    RecoveryIdRuns delivered;             // ids only, their text never read
    RecoveryIdRuns unreadable;            // rows whose state or text could not be read whole,
                                          // and ids whose place in the table could not be read
    std::string failure;                  // the first thing that could not be read; empty when none
    std::optional<int64_t> top;           // the highest id it names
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

// The highest id the table may hold, as far as anything readable tells:
// its last row, its `sqlite_sequence` row and its index of waiting rows
// (which an older file may lack). None when nothing tells.
std::optional<int64_t> highest_id(sql::Connection& conn) {
    std::optional<int64_t> top;
    const auto take = [&](std::string_view query) {
        auto st = conn.prepare(query);
        if (!st) return;
        auto step = st.value().step();
        if (step && step.value() == sql::Step::Row && st.value().column_is_int(0)) {
            top = std::max(top.value_or(kLowestId), st.value().column_int(0));
        }
    };
    take("SELECT max(id) FROM messages");
    take("SELECT seq FROM sqlite_sequence WHERE name = 'messages'");
    take("SELECT max(id) FROM messages INDEXED BY messages_waiting WHERE delivered = 0");
    return top;
}

// Reads the table of the database file `file` (a copy) without its
// indexes, past what cannot be read: the rows are walked in id order; where
// the walk fails, each next id is looked up by itself (its place in the
// table, then its state) until one is found or known to be absent, and the
// walk goes on from there, up to the highest id anything names. The ids
// looked up by themselves are bounded by the file's size (a damaged
// `sqlite_sequence` may name any id): a little more than a page each could
// hold if every row were as small as a row of this program can be.
TableRead read_table(const fs::path& file) {
    TableRead read;
    const auto note = [&](const std::string& what) {
        if (read.failure.empty()) read.failure = what;
    };
    auto conn = sql::Connection::open_existing(file);
    if (!conn) {
        note(conn.error());
        return read;
    }
    auto walk = conn.value().prepare(
        "SELECT id, delivered, deferred FROM messages NOT INDEXED WHERE id >= ?1 ORDER BY id");
    auto place = conn.value().prepare("SELECT id FROM messages NOT INDEXED WHERE id = ?1");
    auto state =
        conn.value().prepare("SELECT delivered, deferred FROM messages NOT INDEXED WHERE id = ?1");
    auto text = conn.value().prepare(
        "SELECT from_id, body, created_at, ttl_seconds FROM messages NOT INDEXED WHERE id = ?1");
    if (!walk || !place || !state || !text) {
        note(!walk ? walk.error() : !place ? place.error() : !state ? state.error() : text.error());
        return read;
    }
    ByIdQuery place_of(std::move(place).value());
    ByIdQuery state_of(std::move(state).value());
    ByIdQuery text_of(std::move(text).value());
    // Keeps a row in its state; a waiting one with its text, read whole or
    // not at all.
    const auto keep = [&](int64_t id, bool delivered, bool deferred) {
        if (delivered) {
            read.delivered.add(id);
            return;
        }
        auto found = text_of.find(id);
        if (!found || !found.value()) {
            note(found ? "a row vanished while it was read" : found.error());
            read.unreadable.add(id);
            return;
        }
        const auto& st = text_of.row();
        // Text of another type is damage too: never stored as it reads.
        if (!st.column_is_text(0) || !st.column_is_text(1) || !st.column_is_int(2) ||
            !st.column_is_int(3)) {
            read.unreadable.add(id);
            return;
        }
        read.waiting.emplace(
            id, FoundRow{SpoolRow{id, st.column_text(0), st.column_text(1), st.column_int(2)},
                         st.column_int(3), deferred});
    };
    const std::optional<int64_t> top = highest_id(conn.value());
    read.top = top;
    std::error_code ec;
    const std::uint64_t file_bytes = fs::file_size(file, ec);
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
                break;
            }
            keep(id, st.column_int(1) != 0, st.column_int(2) != 0);
            if (id == kHighestId) {
                ended = true;
                break;
            }
            next = id + 1;
        }
        if (ended) break;
        // Every id this program gives is positive.
        next = std::max<int64_t>(next, 1);
        if (!top) {
            note("the end of the messages table could not be found");
            break;
        }
        // Each next id by itself, until one is found or known to be absent.
        bool resumed = false;
        while (next <= *top && !resumed) {
            if (lookups_left-- == 0) {
                note("the ids from " + std::to_string(next) + " on could not all be looked up");
                break;
            }
            const int64_t id = next;
            auto there = place_of.find(id);
            if (there && there.value()) {
                auto got = state_of.find(id);
                if (got && got.value()) {
                    keep(id, state_of.row().column_int(0) != 0, state_of.row().column_int(1) != 0);
                } else {
                    read.unreadable.add(id);
                }
            } else if (!there) {
                read.unreadable.add(id);
            }
            resumed = there.ok();
            if (id == kHighestId) break;
            next = id + 1;
        }
        if (!resumed) break;
    }
    return read;
}

// The rows of the copies of a damaged file, taken newest copy first.
// Each row takes its state from the newest copy that holds it; copies of
// the same age that disagree leave it waiting (a message shown twice is
// better than one lost) and name it undecided. Once a copy was read whole
// that holds every transaction up to its own state (every committed one of
// the log, or those before its first damaged frame as SQLite reads them), a
// row that it no longer holds (withdrawn by a listener, or purged) is not
// brought back by an older copy; a copy read without a damaged transaction
// withdraws nothing, since that transaction may have moved the row to a
// page it lost.
class RecoveredRows {
  public:
    // `older`: the copy is older than every copy taken before (the file
    // without its log); otherwise it is of the same age as they are.
    void take(TableRead& copy, bool older, bool whole) {
        if (copy.top) top_ = std::max(top_.value_or(kLowestId), *copy.top);
        if (!copy.waiting.empty()) {
            top_ = std::max(top_.value_or(kLowestId), copy.waiting.rbegin()->first);
        }
        if (!copy.delivered.empty()) {
            top_ = std::max(top_.value_or(kLowestId), copy.delivered.runs().back().second);
        }
        for (auto& [id, row] : copy.waiting) {
            if (waiting_.count(id) != 0) continue;
            if (delivered_.contains(id)) {
                if (older) continue;  // a newer copy shows it delivered
                undecided_.add(id);
                waiting_.emplace(id, std::move(row));
            } else if (!closed_) {
                waiting_.emplace(id, std::move(row));
            }
        }
        for (auto [first, last] : copy.delivered.runs()) {
            // A row kept waiting that a copy of the same age shows delivered.
            if (!older) {
                for (auto at = waiting_.lower_bound(first);
                     at != waiting_.end() && at->first <= last; ++at) {
                    undecided_.add(at->first);
                }
            }
            if (!closed_) delivered_.add_run(first, last);
        }
        for (auto [first, last] : copy.unreadable.runs()) unreadable_.add_run(first, last);
        closed_ = closed_ || whole;
    }
    const std::map<int64_t, FoundRow>& waiting() const { return waiting_; }
    const RecoveryIdRuns& undecided() const { return undecided_; }
    // The highest id any copy names; none when no copy told.
    std::optional<int64_t> top() const { return top_; }
    // What no copy could read: named rows, and ids whose place in the table
    // could not be read.
    RecoveryIdRuns unread() const {
        RecoveryIdRuns read = delivered_;
        for (const auto& entry : waiting_) read.add(entry.first);
        return unreadable_.minus(read);
    }

  private:
    std::map<int64_t, FoundRow> waiting_;
    RecoveryIdRuns delivered_;
    RecoveryIdRuns undecided_;
    RecoveryIdRuns unreadable_;
    std::optional<int64_t> top_;
    bool closed_ = false;
};

// The first page of a fresh spool with pages of `page_size` bytes, made in
// `dir`; empty when it cannot be made.
std::string fresh_first_page(const fs::path& dir, uint32_t page_size) {
    const fs::path file = dir / ("fresh-" + std::to_string(page_size) + ".db");
    {
        auto conn = sql::Connection::create_with_page_size(file, page_size);
        if (!conn || !prepare_spool(conn.value())) {
            return {};
        }
        conn.value().truncate_wal();
    }
    auto bytes =
        platform::read_regular_file(file, platform::kNoSizeLimit, platform::LastLink::Refuse);
    if (!bytes || bytes.value().bytes.size() < page_size) {
        return {};
    }
    return bytes.value().bytes.substr(0, page_size);
}

// What one copy of a damaged file yielded.
struct CopyRead {
    bool table_whole = false;  // every row of its table read, and SQLite's check passing
    bool whole = false;        // that, and its log yielded every committed transaction
    std::size_t rows = 0;      // rows read out of it
    std::string problem;       // what stood in the way, when not whole
};

// The damaged file and its log, as the copies are made of them.
struct DamagedSpool {
    fs::path file;
    std::uint64_t bytes = 0;  // the file's length
    std::string head;         // its first bytes (the largest page there can be)
    std::string wal;          // its log, empty when it has none
    bool log_sound = true;    // SQLite's own recovery of the log loses nothing
};

// How a copy takes the damaged file's log.
enum class CopyLog {
    None,      // the file alone
    Applied,   // a sound log beside the copy; a damaged one applied here
    AsSqlite,  // the log beside the copy as it is: SQLite's own recovery reads it
};

// Writes in `file` a copy of the damaged spool: its bytes, with page 1
// replaced by `first_page` when given (the copy then cut to whole pages),
// and its log as `how` says. A sound log is placed beside the copy for
// SQLite to read; a damaged one is applied here, every intact transaction
// of it (also those after a damaged frame, which SQLite drops): only then
// is the copy held in memory.
Result<sql::WalSalvage> write_copy(const DamagedSpool& spool, const fs::path& file,
                                   const std::optional<std::string>& first_page, CopyLog how) {
    const std::uint64_t length =
        first_page ? sql::whole_pages_length(spool.bytes, static_cast<uint32_t>(first_page->size()))
                   : spool.bytes;
    if (auto w = platform::copy_file_with_head_nofollow(spool.file, file,
                                                        first_page ? *first_page : "", length);
        !w) {
        return err("a copy could not be written: " + w.error().message());
    }
    sql::WalSalvage log{true, {}};
    if (how == CopyLog::None || spool.wal.empty()) return log;
    fs::path wal_file = file;
    wal_file += "-wal";
    if (spool.log_sound || how == CopyLog::AsSqlite) {
        if (auto w = platform::write_file_nofollow(wal_file, spool.wal,
                                                   platform::WriteMode::Truncate, 0600);
            !w) {
            return err("a copy could not be written: " + w.error().message());
        }
        return log;
    }
    auto image =
        platform::read_regular_file(file, platform::kNoSizeLimit, platform::LastLink::Refuse);
    if (!image) return err("a copy could not be read: " + image.error().message());
    log = sql::apply_wal(image.value().bytes, spool.wal);
    if (auto w = platform::write_file_nofollow(file, image.value().bytes,
                                               platform::WriteMode::Truncate, 0600);
        !w) {
        return err("a copy could not be written: " + w.error().message());
    }
    return log;
}

// Reads a copy of the damaged file (see write_copy), written to `file`,
// and hands its rows to `found`.
CopyRead read_copy(const DamagedSpool& spool, const fs::path& file,
                   const std::optional<std::string>& first_page, CopyLog how, bool older,
                   RecoveredRows& found) {
    auto log = write_copy(spool, file, first_page, how);
    if (!log) return {false, false, 0, log.error()};
    TableRead rows = read_table(file);
    CopyRead read;
    const bool all_rows = rows.failure.empty() && rows.unreadable.empty();
    read.table_whole = all_rows && sql::quick_check_file(file).ok();
    read.whole = read.table_whole && log.value().complete;
    read.rows = rows.rows();
    // Only a copy that holds every transaction up to its own state shows
    // what was withdrawn.
    found.take(rows, older, read.whole);
    if (!log.value().complete) {
        read.problem = log.value().unread;
    } else if (!all_rows) {
        read.problem =
            "its messages table could not be read whole (" +
            (rows.failure.empty() ? std::string("rows that cannot be read") : rows.failure) + ")";
    } else if (!read.table_whole) {
        read.problem = "SQLite's check of it finds damage that may hide rows";
    }
    return read;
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
        auto read = platform::read_regular_file(wal_file, platform::kNoSizeLimit,
                                                platform::LastLink::Refuse);
        if (!read) {
            return err("cannot read " + wal_file.string() + ": " + read.error().message());
        }
        spool.wal = std::move(read.value().bytes);
    }
    spool.log_sound = spool.wal.empty() || !sql::judge_wal(spool.wal, spool.bytes).damaged;
    return spool;
}

// The Fail text of what no copy could read.
std::string unread_rows_text(const RecoveryIdRuns& unread) {
    return std::to_string(unread.count()) +
           " message id(s) could not be read whole and were not brought back: " + unread.text();
}

}  // namespace

bool SpoolRecovery::names(int64_t id) const {
    auto at = std::upper_bound(named.begin(), named.end(), id,
                               [](int64_t value, const auto& run) { return value < run.first; });
    return at != named.begin() && std::prev(at)->second >= id;
}

Result<SpoolRecovery> recover_waiting_rows(const fs::path& damaged, std::string_view perch_id,
                                           const fs::path& rookery) {
    auto looked = look_at(damaged);
    if (!looked) return err(looked.error());
    const DamagedSpool& spool = looked.value();
    RecoveredRows found;
    SpoolRecovery result;
    {
        // Copies are read, never the set-aside files: opening a database
        // runs SQLite's recovery over its log, and closing may write.
        auto scratch = platform::TempDir::create(damaged.parent_path(), ".recover-");
        if (!scratch) {
            return err(scratch.error());
        }
        const fs::path& tmp = scratch.value().path();
        int copies = 0;
        // Whether a copy with the log read its table whole: one made of the
        // same pages with its header or first page rebuilt adds nothing.
        bool table_whole = false;
        // The copy that yielded most names what could not be read.
        std::optional<CopyRead> best;
        // Newest first: the file with its log, then the same with its
        // header, then its whole first page, rebuilt.
        const auto read_next = [&](const std::optional<std::string>& first_page) {
            const fs::path file = tmp / ("copy-" + std::to_string(++copies) + ".db");
            CopyRead read = read_copy(spool, file, first_page, CopyLog::Applied, false, found);
            result.complete = result.complete || read.whole;
            table_whole = table_whole || read.table_whole;
            if (!best || read.rows > best->rows) best = std::move(read);
        };
        read_next(std::nullopt);
        std::optional<uint32_t> log_page_size;
        if (spool.wal.size() >= 12) {
            log_page_size = be32(spool.wal, 8);
        }
        const auto sizes = sql::db_page_size_guesses(spool.head, spool.bytes, log_page_size);
        for (std::size_t i = 0; !table_whole && i < sizes.size(); ++i) {
            read_next(sql::rebuilt_first_page(spool.head, spool.head, spool.bytes, sizes[i]));
        }
        for (std::size_t i = 0; !table_whole && i < sizes.size(); ++i) {
            const std::string first = fresh_first_page(tmp, sizes[i]);
            if (!first.empty()) {
                read_next(sql::rebuilt_first_page(first, spool.head, spool.bytes, sizes[i]));
            }
        }
        if (!result.complete && !spool.wal.empty()) {
            // Older: the file with its log as SQLite reads it, every
            // transaction before the first damaged frame (a row that a
            // damaged transaction moved to a lost page is still in it).
            // Last and oldest, the file alone: it still holds what a
            // damaged log may have lost. Their rows join those read so far.
            if (!spool.log_sound) {
                (void)read_copy(spool, tmp / "as-sqlite.db", std::nullopt, CopyLog::AsSqlite, true,
                                found);
            }
            (void)read_copy(spool, tmp / "alone.db", std::nullopt, CopyLog::None, true, found);
        }
        const RecoveryIdRuns unread = found.unread();
        if (!unread.empty()) result.complete = false;
        if (!result.complete) {
            result.unread = best ? best->problem : "no copy of the file could be read";
            if (!unread.empty()) {
                result.unread =
                    unread_rows_text(unread) + (result.unread.empty() ? "" : "; " + result.unread);
            }
        }
        result.undecided = found.undecided().text();
        RecoveryIdRuns named = unread;
        for (auto [first, last] : found.undecided().runs()) named.add_run(first, last);
        result.named = named.runs();
        result.highest_id = found.top();
    }
    std::vector<KeptSpoolRow> waiting;
    for (const auto& [id, found_row] : found.waiting()) {
        waiting.push_back({id, found_row.row.from_id, found_row.row.body, found_row.row.created_at,
                           found_row.ttl_seconds, found_row.deferred});
    }
    if (auto s = restore_spool_rows(perch_id, waiting, result.highest_id, rookery); !s) {
        return err(s.error());
    }
    result.waiting = waiting.size();
    return result;
}

}  // namespace rook
