#include "common/transport/repair.h"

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

// A row read out of a damaged spool.
struct FoundRow {
    SpoolRow row;
    bool deferred = false;
    bool delivered = false;
};

using FoundRows = std::map<int64_t, FoundRow>;

// Reads the rows that can be read out of the database file `image` into
// `found`, in table order until the first failure, without the indexes
// (which may be damaged too). Success when the whole table was read, else
// what stopped the read.
Status<> read_image_rows(const fs::path& image, FoundRows& found) {
    auto conn = sql::Connection::open_existing(image);
    if (!conn) {
        return err(conn.error());
    }
    auto stmt = conn.value().prepare(
        "SELECT id, from_id, body, created_at, deferred, delivered FROM messages NOT INDEXED");
    if (!stmt) {
        return err(stmt.error());
    }
    auto& st = stmt.value();
    for (;;) {
        auto step = st.step();
        if (!step) {
            return err(step.error());
        }
        if (step.value() == sql::Step::Done) {
            return ok_status();
        }
        if (!st.column_is_int(0) || !st.column_is_text(1) || !st.column_is_text(2)) {
            continue;
        }
        FoundRow row{SpoolRow{st.column_int(0), st.column_text(1), st.column_text(2),
                              st.column_int(3)},
                     st.column_int(4) != 0, st.column_int(5) != 0};
        auto [at, added] = found.try_emplace(row.row.id, row);
        if (!added) {
            at->second.delivered = at->second.delivered || row.delivered;
        }
    }
}

// The rows of the copies of a damaged file, taken newest copy first: each
// row in the state of the newest copy that holds it, delivered when any
// copy shows it delivered (a row only ever goes from waiting to
// delivered). Once a copy was read whole that holds every transaction up
// to its own state (every committed one of the log, or those before its
// first damaged frame as SQLite reads them), a row that it no longer holds
// (withdrawn by a listener, or purged) is not brought back by an older
// copy; a copy read without a damaged transaction withdraws nothing, since
// that transaction may have moved the row to a page it lost.
class RecoveredRows {
  public:
    void take(const FoundRows& copy, bool whole) {
        for (const auto& [id, row] : copy) {
            auto at = rows_.find(id);
            if (at != rows_.end()) {
                at->second.delivered = at->second.delivered || row.delivered;
            } else if (!closed_) {
                rows_.emplace(id, row);
            }
        }
        closed_ = closed_ || whole;
    }
    const FoundRows& rows() const { return rows_; }

  private:
    FoundRows rows_;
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
    auto bytes = platform::read_regular_file(file, platform::kNoSizeLimit,
                                             platform::LastLink::Refuse);
    if (!bytes || bytes.value().bytes.size() < page_size) {
        return {};
    }
    return bytes.value().bytes.substr(0, page_size);
}

// What one copy of a damaged file yielded.
struct CopyRead {
    bool table_whole = false;  // its table read to the end, and SQLite's check passing
    bool whole = false;        // that, and its log yielded every committed transaction
    std::size_t rows = 0;      // rows read out of it
    std::string problem;       // what stood in the way, when not whole
};

// How a copy takes the damaged file's log.
enum class CopyLog {
    Applied,    // every intact transaction applied here, also those after damage
    AsSqlite,   // written beside the copy: SQLite's own recovery reads it
};

// Reads a copy of the damaged file: `base` (the file's bytes, or a repair
// of them) with the log `wal`, written to `file`, and hands its rows to
// `found`.
CopyRead read_copy(std::string base, std::string_view wal, const fs::path& file,
                   RecoveredRows& found, CopyLog how = CopyLog::Applied) {
    sql::WalSalvage log{true, {}};
    if (!wal.empty() && how == CopyLog::Applied) {
        log = sql::apply_wal(base, wal);
    }
    if (auto w = platform::write_file_nofollow(file, base, platform::WriteMode::Truncate, 0600);
        !w) {
        return {false, false, 0, "a copy could not be written: " + w.error().message()};
    }
    if (how == CopyLog::AsSqlite) {
        fs::path beside = file;
        beside += "-wal";
        if (auto w = platform::write_file_nofollow(beside, std::string(wal),
                                                   platform::WriteMode::Truncate, 0600);
            !w) {
            return {false, false, 0, "a copy could not be written: " + w.error().message()};
        }
    }
    FoundRows rows;
    auto scanned = read_image_rows(file, rows);
    CopyRead read;
    read.table_whole = scanned && sql::quick_check_file(file).ok();
    read.whole = read.table_whole && log.complete;
    read.rows = rows.size();
    // SQLite's reading holds every transaction before its first damaged
    // frame: what it lacks of an older copy was withdrawn.
    found.take(rows, how == CopyLog::AsSqlite ? read.table_whole : read.whole);
    if (!log.complete) {
        read.problem = log.unread;
    } else if (!scanned) {
        read.problem = "its messages table could not be read to its end (" + scanned.error() + ")";
    } else if (!read.table_whole) {
        read.problem = "SQLite's check of it finds damage that may hide rows";
    }
    return read;
}

}  // namespace

Result<SpoolRecovery> recover_waiting_rows(const fs::path& damaged, std::string_view perch_id,
                                           const fs::path& rookery) {
    auto db = platform::read_regular_file(damaged, platform::kNoSizeLimit,
                                          platform::LastLink::Refuse);
    if (!db) {
        return err("cannot read " + damaged.string() + ": " + db.error().message());
    }
    fs::path wal_file = damaged;
    wal_file += "-wal";
    std::string wal;
    if (platform::exists_no_follow(wal_file)) {
        auto read = platform::read_regular_file(wal_file, platform::kNoSizeLimit,
                                                platform::LastLink::Refuse);
        if (!read) {
            return err("cannot read " + wal_file.string() + ": " + read.error().message());
        }
        wal = std::move(read.value().bytes);
    }
    const std::string& bytes = db.value().bytes;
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
        const auto read_next = [&](std::string base) {
            CopyRead read = read_copy(std::move(base), wal,
                                      tmp / ("copy-" + std::to_string(++copies) + ".db"), found);
            result.complete = result.complete || read.whole;
            table_whole = table_whole || read.table_whole;
            if (!best || read.rows > best->rows) best = std::move(read);
        };
        read_next(bytes);
        std::optional<uint32_t> log_page_size;
        if (wal.size() >= 12) {
            log_page_size = be32(wal, 8);
        }
        const auto sizes = sql::db_page_size_guesses(bytes, log_page_size);
        for (std::size_t i = 0; !table_whole && i < sizes.size(); ++i) {
            read_next(sql::with_rebuilt_header(bytes, sizes[i]));
        }
        for (std::size_t i = 0; !table_whole && i < sizes.size(); ++i) {
            const std::string first = fresh_first_page(tmp, sizes[i]);
            if (!first.empty()) read_next(sql::with_first_page(bytes, first));
        }
        if (!result.complete && !wal.empty()) {
            // Older: the file with its log as SQLite reads it, every
            // transaction before the first damaged frame (a row that a
            // damaged transaction moved to a lost page is still in it).
            // Last and oldest, the file alone: it still holds what a
            // damaged log may have lost. Their rows join those read so far.
            (void)read_copy(bytes, wal, tmp / "as-sqlite.db", found, CopyLog::AsSqlite);
            (void)read_copy(bytes, {}, tmp / "alone.db", found);
        }
        if (!result.complete) {
            result.unread = best ? best->problem : "no copy of the file could be read";
        }
    }
    std::vector<NewSpoolRow> waiting;
    for (const auto& [id, found_row] : found.rows()) {
        if (!found_row.delivered) {
            waiting.push_back({found_row.row.from_id, found_row.row.body, found_row.deferred});
        }
    }
    if (auto s = store_spool_rows(perch_id, waiting, rookery); !s) {
        return err(s.error());
    }
    result.waiting = waiting.size();
    return result;
}

}  // namespace rook
