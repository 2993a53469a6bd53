#include "common/spool/spool.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>
#include <mutex>
#include <span>
#include <system_error>

#include "common/base/fatal.h"
#include "common/base/join.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/spool/row_checksum.h"
#include "common/spool/spool_schema.h"
#include "common/spool/sqlite_conn.h"
#include "common/spool/wal_check.h"
#include "platform/file_io.h"
#include "platform/file_kind.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS messages (\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "            from_id TEXT NOT NULL,\n"
    "            body TEXT NOT NULL,\n"
    "            created_at INTEGER NOT NULL,\n"
    "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
    "            delivered INTEGER NOT NULL DEFAULT 0,\n"
    "            deferred INTEGER NOT NULL DEFAULT 0,\n"
    "            checksum INTEGER\n"
    "        )";

constexpr std::string_view kIndexWaiting =
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages(id) WHERE delivered = 0";
constexpr std::string_view kIndexExpiring =
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(id) WHERE ttl_seconds > 0";

constexpr std::string_view kExpired =
    "SELECT 1 FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kPurge =
    "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
constexpr std::string_view kMark = "UPDATE messages SET delivered = 1 WHERE id = ?1";
// The busy time-out of a spool connection.
constexpr int64_t kBusyWaitMs = 5000;


// The perch directory, created when missing, for a checked perch id.
Result<fs::path> perch_directory(std::string_view perch_id, const fs::path& rookery) {
    if (auto ok = check_spool_perch_id(perch_id); !ok) {
        return err(ok.error());
    }
    fs::path dir = rookery / fs::path(std::string(perch_id));
    std::error_code ec;
    if (!fs::exists(dir, ec)) {
        if (auto made = create_private_directories(dir)) {
            return err(made.message());
        }
    }
    return dir;
}

// The end of every spool error that names damage.
std::string repair_hint(std::string_view what) {
    return " (run `" + spool_repair() + "` to " + std::string(what) + ")";
}

constexpr std::string_view kRepairArgs = "doctor --fix";

constexpr std::string_view kSetSpoolAside =
    "set the spool aside and keep what can be read out of it";

// Whether an error says that the spool's table lacks a column this
// program's statements name: only a schema changed under the program
// (damage) makes one, as every release's table holds every column they
// name, or gains it before they run.
bool names_missing_column(std::string_view error) {
    return error.starts_with("no such column: ") ||
           error.find(" has no column named ") != std::string_view::npos;
}

// A spool error, with the repair named when it says the file is damaged.
std::string spool_error(std::string error) {
    if ((sql::is_damage_error(error) || names_missing_column(error)) &&
        !is_spool_damage(error)) {
        error += repair_hint(kSetSpoolAside);
    }
    return error;
}

template <typename T>
Result<T> named_repair(Result<T> result) {
    if (result) {
        return result;
    }
    return err(spool_error(result.error()));
}

// Refuses a spool whose write-ahead log is damaged: opening it would drop
// the log's frames from the first damaged one on, and the next write would
// overwrite them, and the messages they hold with them. Left as it is, the
// log still holds them for `doctor --fix`. A sound log is judged once per
// process.
Status<> refuse_damaged_log(const fs::path& file) {
    static std::mutex guard;  // several threads of one process may send
    static std::vector<fs::path> sound;
    {
        std::lock_guard<std::mutex> hold(guard);
        if (std::find(sound.begin(), sound.end(), file) != sound.end()) {
            return ok_status();
        }
    }
    const auto verdict = sql::check_wal(file);
    if (verdict.damaged) {
        return err("the spool's write-ahead log " + file.string() + "-wal is damaged (" +
                   verdict.why + "); nothing was read or written" + repair_hint(kSetSpoolAside));
    }
    std::lock_guard<std::mutex> hold(guard);
    sound.push_back(file);
    return ok_status();
}

// Refuses a spool file, log, shared-memory index or drain lock that is
// there but is no regular file (a directory, say): SQLite and the lock
// cannot use it, and no retry mends it.
Status<> refuse_odd_file(const fs::path& file) {
    std::error_code ec;
    const auto kind = fs::status(file, ec).type();
    if (ec || kind == fs::file_type::not_found || kind == fs::file_type::regular) {
        return ok_status();
    }
    return err(file.string() + " is " +
               (kind == fs::file_type::directory ? "a directory" : "not a regular file") +
               ", not the file it should be; nothing was read or written" +
               repair_hint("set it aside"));
}

}  // namespace

Status<> prepare_spool(sql::Connection& conn) {
    if (auto s = conn.exec(kCreateTable); !s) {
        return s;
    }
    // Files from before these columns existed gain them here; on any newer
    // file the column is already there and the error is expected.
    (void)conn.exec("ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0");
    (void)conn.exec("ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0");
    // Two partial indexes, which add no column and change no row: one of
    // the waiting rows, so finding them costs the same however many were
    // delivered, and one of the rows with a lifetime (none that this
    // program writes), so the purge before every read does not scan the
    // whole history either. A file that cannot take them now (a full
    // disk, a read-only copy) is still read, only more slowly.
    for (auto index : {kIndexWaiting, kIndexExpiring}) {
        (void)conn.exec(index);
    }
    return ok_status();
}

namespace {

Result<sql::Connection> open_spool(std::string_view perch_id, const fs::path& rookery) {
    auto dir = perch_directory(perch_id, rookery);
    if (!dir) {
        return err(dir.error());
    }
    const fs::path file = dir.value() / "spool.db";
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path companion = file;
        companion += suffix;
        if (auto odd = refuse_odd_file(companion); !odd) {
            return err(odd.error());
        }
    }
    if (auto log = refuse_damaged_log(file); !log) {
        return err(log.error());
    }
    if (auto cut = sql::refuse_cut_database(file); !cut) {
        return err(cut.error() + "; nothing was read or written" + repair_hint(kSetSpoolAside));
    }
    auto conn = sql::Connection::open(file);
    if (!conn) {
        return err(spool_error(conn.error()));
    }
    if (auto s = prepare_spool(conn.value()); !s) {
        return err(spool_error(s.error()));
    }
    return std::move(conn).value();
}

// Makes every later delete of the connection overwrite what it deletes
// with zeros (SQLite's secure_delete), whatever SQLite's build defaults to:
// a deleted message leaves no cell on its page and no freed page behind it
// for anyone (a repair among them) to read back.
Status<> delete_securely(sql::Connection& conn) {
    return conn.exec("PRAGMA secure_delete=ON");
}

// Deletes the rows whose lifetime has run out. Such rows are rare (this
// program stores none), so a read looks for one first, and only then is
// the spool written to.
Status<> purge_expired(sql::Connection& conn) {
    const int64_t now = now_secs();
    auto expired = conn.prepare(kExpired);
    if (!expired) return err(expired.error());
    if (auto b = expired.value().bind_int(1, now); !b) return b;
    auto step = expired.value().step();
    expired.value().reset();
    if (!step) return err(step.error());
    if (step.value() == sql::Step::Done) return ok_status();
    if (auto secure = delete_securely(conn); !secure) return secure;
    auto stmt = conn.prepare(kPurge);
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto b = stmt.value().bind_int(1, now); !b) {
        return b;
    }
    return stmt.value().run();
}

// The values a restored row was stored with, its id and checksum among them.
constexpr std::string_view kInsertRow =
    "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, deferred, checksum) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// The name under which a spool connection's statements call row_checksum.
constexpr const char* kChecksumFunction = "rook_row_checksum";

// row_checksum as an SQL function of (id, from_id, body, created_at,
// ttl_seconds, deferred): NULL unless the texts are texts and the rest
// integers, as the values of a row that can be proven must be.
std::optional<int64_t> row_checksum_function(std::span<const sql::FunctionArg> args) {
    using Type = sql::FunctionArg::Type;
    constexpr Type kTypes[] = {Type::Int, Type::Text, Type::Text, Type::Int, Type::Int, Type::Int};
    if (args.size() != std::size(kTypes)) return std::nullopt;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].type != kTypes[i]) return std::nullopt;
    }
    return row_checksum(args[0].number, args[1].text, args[2].text, args[3].number,
                        args[4].number, args[5].number);
}

Status<> define_checksum_function(sql::Connection& conn) {
    return conn.define_function(kChecksumFunction, 6, row_checksum_function);
}

// The row an insert on this thread is storing (created_at, no lifetime,
// deferred mark), while its statement runs, and the id that the
// statement's sum covered (none until it is made).
struct PendingRow {
    std::string_view from_id;
    std::string_view body;
    int64_t created_at = 0;
    int64_t deferred = 0;
    std::optional<int64_t> summed_id;
};
thread_local PendingRow* pending_row = nullptr;

// The name under which the insert calls next_row_checksum.
constexpr const char* kNextChecksumFunction = "rook_next_row_checksum";

// The sum of the pending row with the id that follows the sequence given
// (the table's `sqlite_sequence`; none, NULL, is 0), which it records as
// summed. NULL when no row is pending, or for a sequence that is no
// integer or has no successor.
std::optional<int64_t> next_row_checksum(std::span<const sql::FunctionArg> args) {
    using Type = sql::FunctionArg::Type;
    PendingRow* row = pending_row;
    if (row == nullptr || args.size() != 1) return std::nullopt;
    row->summed_id.reset();
    const auto& seq = args[0];
    const bool follows =
        seq.type == Type::Null ||
        (seq.type == Type::Int && seq.number < std::numeric_limits<int64_t>::max());
    if (!follows) return std::nullopt;
    const int64_t id = seq.type == Type::Int ? seq.number + 1 : 1;
    row->summed_id = id;
    return row_checksum(id, row->from_id, row->body, row->created_at, 0, row->deferred);
}

// A new row (created ?3, no lifetime, deferred mark ?4) in one statement,
// which is a write transaction of its own. Its id is the one SQLite's
// AUTOINCREMENT gives (one past the highest ever given, or held: `max(seq,
// max(id)) + 1`, under the statement's write lock; at the highest id there
// is, SQLite refuses the row: the table is full). Its checksum
// (row_checksum) covers that id, which is one past the table's sequence
// whenever the sequence is as SQLite keeps it; one that lags behind the
// rows (an outside edit, damage) gives another id, and the insert then
// stores the sum of the id given (see insert_with). The function takes
// the sum's other values from the pending row, the same ones the insert
// binds, rather than as arguments: every argument adds to the work of
// compiling the statement, which each send does once. Every column but the
// id is named with its value, `delivered` too, so a default that damage to
// the schema turned cannot hide a new message.
constexpr std::string_view kInsertNext =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred, checksum) "
    "VALUES (?1, ?2, ?3, 0, 0, ?4, rook_next_row_checksum((SELECT seq FROM sqlite_sequence "
    "WHERE name = 'messages')))";

// The insert of new rows, prepared on a connection. A spool made by an
// older release lacks the checksum column: it gains it here, on its first
// write by this one (its rows keep NULL), and the statement is prepared
// again. Reads never need the column.
Result<sql::Statement> prepare_insert(sql::Connection& conn) {
    if (auto defined = conn.define_function(kNextChecksumFunction, 1, next_row_checksum,
                                            sql::Purity::Varies);
        !defined) {
        return err(defined.error());
    }
    auto insert = conn.prepare(kInsertNext);
    if (!insert && insert.error().find("no column named checksum") != std::string::npos) {
        if (auto added = conn.exec("ALTER TABLE messages ADD COLUMN checksum INTEGER"); !added) {
            return err(added.error());
        }
        insert = conn.prepare(kInsertNext);
    }
    return insert;
}

// Stores one row (created now, no lifetime) with the prepared insert,
// leaving it ready for the next row. Returns the row's id.
Result<int64_t> insert_with(sql::Connection& conn, sql::Statement& ins, std::string_view from_id,
                            std::string_view body, bool deferred) {
    PendingRow row{from_id, body, now_secs(), deferred ? 1 : 0, std::nullopt};
    for (auto s : {ins.bind_text(1, row.from_id), ins.bind_text(2, row.body),
                   ins.bind_int(3, row.created_at), ins.bind_int(4, row.deferred)}) {
        if (!s) {
            ins.reset();
            return err(s.error());
        }
    }
    pending_row = &row;
    auto ran = ins.run();
    pending_row = nullptr;
    ins.reset();
    if (!ran) return err(ran.error());
    const int64_t id = conn.last_insert_id();
    if (row.summed_id == id) return id;
    // The sequence lagged behind the rows: the row's sum is made again for
    // the id it was given.
    auto fix = conn.prepare("UPDATE messages SET checksum = ?2 WHERE id = ?1");
    if (!fix) return err(fix.error());
    for (auto s : {fix.value().bind_int(1, id),
                   fix.value().bind_int(2, row_checksum(id, from_id, body, row.created_at, 0,
                                                        row.deferred))}) {
        if (!s) return err(s.error());
    }
    if (auto fixed = fix.value().run(); !fixed) return err(fixed.error());
    return id;
}

// Runs `write` in one immediate transaction on the perch's spool and
// commits only when it succeeded: all of it is stored, or none.
template <typename Write>
Status<> in_spool_transaction(std::string_view perch_id, const fs::path& rookery, Write&& write) {
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    auto tx = sql::ImmediateTransaction::begin(conn.value());
    if (!tx) {
        return err(tx.error());
    }
    if (auto w = write(conn.value()); !w) {
        return w;
    }
    return tx.value().commit();
}

Status<> insert_row(std::string_view perch_id, std::string_view from_id, std::string_view body,
                    const fs::path& rookery, bool deferred) {
    return store_spool_rows(perch_id, {NewSpoolRow{from_id, body, deferred}}, rookery);
}

}  // namespace

Status<> store_spool_rows(std::string_view perch_id, const std::vector<NewSpoolRow>& rows,
                          const fs::path& rookery) {
    if (rows.empty()) {
        return ok_status();
    }
    const auto store = [&](sql::Connection& conn) -> Status<> {
        auto insert = prepare_insert(conn);
        if (!insert) return err(insert.error());
        for (const auto& row : rows) {
            if (auto id = insert_with(conn, insert.value(), row.from_id, row.body, row.deferred);
                !id) {
                return err(id.error());
            }
        }
        return ok_status();
    };
    Status<> stored = ok_status();
    if (rows.size() == 1) {
        // One statement is a transaction of its own.
        auto conn = open_spool(perch_id, rookery);
        stored = conn ? store(conn.value()) : Status<>(err(conn.error()));
    } else {
        stored = in_spool_transaction(perch_id, rookery, store);
    }
    if (!stored) {
        return stored;
    }
    touch_has_messages(perch_id);
    return ok_status();
}

namespace {

// The highest id of the table, or 0 when it is empty.
Result<int64_t> top_id(sql::Connection& conn) {
    auto st = conn.prepare("SELECT coalesce(max(id), 0) FROM messages");
    if (!st) return err(st.error());
    auto step = st.value().step();
    if (!step) return err(step.error());
    return step.value() == sql::Step::Row ? st.value().column_int(0) : int64_t{0};
}

Status<> run_with_int(sql::Connection& conn, std::string_view query, int64_t value) {
    auto st = conn.prepare(query);
    if (!st) return err(st.error());
    if (auto b = st.value().bind_int(1, value); !b) return b;
    return st.value().run();
}

// Moves the rows of `ids` up by `shift`, which takes each past every id
// the table holds. A row stored with a checksum that matched its values
// gets it computed again for its new id (the sum covers the id); one that
// did not match keeps its sum, and still does not match.
Status<> move_rows_up(sql::Connection& conn, const std::vector<int64_t>& ids, int64_t shift) {
    auto read = conn.prepare(
        "SELECT from_id, body, created_at, ttl_seconds, deferred, checksum FROM messages "
        "WHERE id = ?1");
    auto move = conn.prepare("UPDATE messages SET id = ?2, checksum = ?3 WHERE id = ?1");
    if (!read) return err(read.error());
    if (!move) return err(move.error());
    for (int64_t id : ids) {
        auto& r = read.value();
        r.reset();
        if (auto b = r.bind_int(1, id); !b) return b;
        auto step = r.step();
        if (!step) return err(step.error());
        if (step.value() != sql::Step::Row) continue;
        const auto sum_for = [&](int64_t as_id) {
            return row_checksum(as_id, r.column_text(0), r.column_text(1), r.column_int(2),
                                r.column_int(3), r.column_int(4));
        };
        auto& st = move.value();
        for (auto s : {st.bind_int(1, id), st.bind_int(2, id + shift)}) {
            if (!s) return s;
        }
        auto sum = !r.column_is_int(5)               ? st.bind_null(3)
                   : r.column_int(5) == sum_for(id) ? st.bind_int(3, sum_for(id + shift))
                                                    : st.bind_int(3, r.column_int(5));
        if (!sum) return sum;
        auto ran = st.run();
        st.reset();
        if (!ran) return ran;
    }
    return ok_status();
}

// Whether the table holds `row` as a repair stores it: the same id, values
// and checksum (none for none).
Result<bool> holds_kept_row(sql::Statement& read, const KeptSpoolRow& row) {
    read.reset();
    if (auto b = read.bind_int(1, row.id); !b) return err(b.error());
    auto step = read.step();
    if (!step) return err(step.error());
    if (step.value() != sql::Step::Row) return false;
    const bool same_sum = row.checksum ? read.column_is_int(5) && read.column_int(5) == *row.checksum
                                       : !read.column_is_int(5);
    return same_sum && read.column_text(0) == row.from_id && read.column_text(1) == row.body &&
           read.column_int(2) == row.created_at && read.column_int(3) == row.ttl_seconds &&
           (read.column_int(4) != 0) == row.deferred;
}

}  // namespace

Status<> restore_spool_rows(std::string_view perch_id, const std::vector<KeptSpoolRow>& rows,
                            std::optional<int64_t> sequence_floor, const fs::path& rookery) {
    int64_t top = sequence_floor.value_or(0);
    for (const auto& row : rows) {
        top = std::max(top, row.id);
        if (row.checksum &&
            *row.checksum != row_checksum(row.id, row.from_id, row.body, row.created_at,
                                          row.ttl_seconds, row.deferred ? 1 : 0)) {
            return err("message " + std::to_string(row.id) +
                       " does not match its stored checksum; nothing was stored");
        }
    }
    std::size_t stored_now = 0;
    auto stored = in_spool_transaction(perch_id, rookery, [&](sql::Connection& conn) -> Status<> {
        // Prepared first: an older spool gains its checksum column here.
        auto prepared = prepare_insert(conn);
        if (!prepared) return err(prepared.error());
        auto restore = conn.prepare(kInsertRow);
        if (!restore) return err(restore.error());
        auto& insert = restore.value();
        auto read = conn.prepare(
            "SELECT from_id, body, created_at, ttl_seconds, deferred, checksum FROM messages "
            "WHERE id = ?1");
        if (!read) return err(read.error());
        // A row a read-out of the same file stored before it was cut short
        // is here already, with its id and values: it is not stored again,
        // whatever state it has reached since.
        std::vector<int64_t> kept_here;
        std::vector<const KeptSpoolRow*> missing;
        for (const auto& row : rows) {
            auto held = holds_kept_row(read.value(), row);
            if (!held) return err(held.error());
            if (held.value()) {
                kept_here.push_back(row.id);
            } else {
                missing.push_back(&row);
            }
        }
        std::sort(kept_here.begin(), kept_here.end());
        // Every other row is a sender's. When one of them took an id the
        // old spool may have held (stored before the fresh spool's sequence
        // was raised), all of them move up past every such id, in their
        // order.
        auto all = conn.prepare("SELECT id FROM messages ORDER BY id");
        if (!all) return err(all.error());
        std::vector<int64_t> senders;
        bool low = false;
        int64_t fresh_top = 0;
        for (;;) {
            auto step = all.value().step();
            if (!step) return err(step.error());
            if (step.value() == sql::Step::Done) break;
            const int64_t id = all.value().column_int(0);
            fresh_top = std::max(fresh_top, id);
            if (std::binary_search(kept_here.begin(), kept_here.end(), id)) continue;
            senders.push_back(id);
            low = low || id <= top;
        }
        if (low && top > 0) {
            if (auto s = move_rows_up(conn, senders, std::max(top, fresh_top)); !s) return s;
        }
        for (const KeptSpoolRow* row : missing) {
            auto& st = insert;
            for (auto s : {st.bind_int(1, row->id), st.bind_text(2, row->from_id),
                           st.bind_text(3, row->body), st.bind_int(4, row->created_at),
                           st.bind_int(5, row->ttl_seconds),
                           st.bind_int(6, row->deferred ? 1 : 0)}) {
                if (!s) return s;
            }
            // A row stored without a checksum (by an older release) keeps
            // none: only the page rule proved it.
            if (auto s = row->checksum ? st.bind_int(7, *row->checksum) : st.bind_null(7); !s) {
                return s;
            }
            if (auto ran = st.run(); !ran) return ran;
            st.reset();
            ++stored_now;
        }
        if (top <= 0) return ok_status();
        // The sequence covers the rows moved up too (moving a row leaves it
        // as it was). The sequence row exists once a row was ever stored;
        // else it is made.
        auto moved_top = top_id(conn);
        if (!moved_top) return err(moved_top.error());
        top = std::max(top, moved_top.value());
        if (auto s = run_with_int(conn,
                                  "UPDATE sqlite_sequence SET seq = max(seq, ?1) "
                                  "WHERE name = 'messages'",
                                  top);
            !s) {
            return s;
        }
        if (conn.changes() == 0) {
            return run_with_int(conn,
                                "INSERT INTO sqlite_sequence (name, seq) VALUES ('messages', ?1)",
                                top);
        }
        return ok_status();
    });
    if (!stored) return stored;
    if (stored_now > 0) touch_has_messages(perch_id);
    return ok_status();
}

Result<std::vector<int64_t>> ids_not_held(
    std::string_view perch_id, const std::vector<std::pair<int64_t, std::optional<int64_t>>>& rows,
    const fs::path& rookery) {
    std::vector<int64_t> missing;
    auto dir = perch_directory(perch_id, rookery);
    if (!dir) return err(dir.error());
    if (!platform::exists_no_follow(dir.value() / "spool.db")) {
        for (const auto& row : rows) missing.push_back(row.first);
        return missing;
    }
    auto conn = open_spool(perch_id, rookery);
    if (!conn) return err(conn.error());
    // An older spool has no checksum column: an id alone tells there.
    auto read = conn.value().prepare("SELECT checksum FROM messages WHERE id = ?1");
    if (!read) read = conn.value().prepare("SELECT NULL FROM messages WHERE id = ?1");
    if (!read) return err(read.error());
    auto& st = read.value();
    for (const auto& [id, checksum] : rows) {
        st.reset();
        if (auto b = st.bind_int(1, id); !b) return err(b.error());
        auto step = st.step();
        if (!step) return err(step.error());
        const bool held = step.value() == sql::Step::Row &&
                          (!checksum || (st.column_is_int(0) && st.column_int(0) == *checksum));
        if (!held) missing.push_back(id);
    }
    return missing;
}

namespace {

Result<int64_t> count_rows(std::string_view perch_id, const fs::path& rookery,
                           std::string_view query) {
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    auto stmt = conn.value().prepare(query);
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto b = stmt.value().bind_int(1, now_secs()); !b) {
        return err(b.error());
    }
    auto step = stmt.value().step();
    if (!step) {
        return err(step.error());
    }
    if (step.value() != sql::Step::Row) {
        return int64_t{0};
    }
    return stmt.value().column_int(0);
}

constexpr std::string_view kRebuildIndex = "rebuild the spool's index of waiting messages";

// Every read of waiting rows takes, after the row's own columns, the mark
// "delivered" as the table holds it (ROOK_SPOOL_TABLE_MARK). A query that
// finds its rows through the index of waiting rows reads the rest of each
// row from the table by its id, and SQLite does not test the row against
// the condition that the index's own condition implies: a stale index
// entry (a page copied back from an earlier state of the file) lists a row
// that the table marks delivered. Marking it again would change nothing
// (the index entry would stay), and every later drain would hand it over
// again. The mark is read by id in a subquery of its own, so that no query
// planner can take it from the index's condition instead of the table.
#define ROOK_SPOOL_TABLE_MARK \
    "(SELECT marked.delivered FROM messages AS marked WHERE marked.id = messages.id)"

// The refusal of rows that the index lists while the table marks them
// delivered (ascending ids, as texts).
std::string listed_but_delivered(const std::vector<std::string>& ids) {
    return "the spool's index of waiting messages lists message(s) " + join(ids, ", ") +
           " that its table marks delivered; nothing was handed over" +
           repair_hint(kRebuildIndex);
}

// Reads the rows of a prepared query (columns id, from_id, body,
// optionally created_at, then the table's mark). Rows of unexpected types
// are skipped; a failure while stepping ends the list there, unless it says
// that the file is damaged: then the read fails, so that no caller takes a
// damaged spool for an empty one. A row that the table marks delivered
// fails the whole read, naming it (and any other such row read).
Result<std::vector<SpoolRow>> collect_rows(sql::Statement& st, bool with_created,
                                           std::size_t limit) {
    const int mark = with_created ? 4 : 3;
    std::vector<SpoolRow> rows;
    std::vector<std::string> delivered;
    while (limit == 0 || rows.size() < limit) {
        auto step = st.step();
        if (!step && sql::is_damage_error(step.error())) {
            return err(spool_error(step.error()));
        }
        if (!step || step.value() == sql::Step::Done) {
            break;
        }
        bool typed = st.column_is_int(0) && st.column_is_text(1) && st.column_is_text(2) &&
                     (!with_created || st.column_is_int(3));
        if (!typed) {
            continue;
        }
        if (st.column_int(mark) != 0) {
            delivered.push_back(std::to_string(st.column_int(0)));
        }
        SpoolRow row;
        row.id = st.column_int(0);
        row.from_id = st.column_text(1);
        row.body = st.column_text(2);
        row.created_at = with_created ? st.column_int(3) : 0;
        rows.push_back(std::move(row));
    }
    if (!delivered.empty()) {
        return err(listed_but_delivered(delivered));
    }
    return rows;
}

Result<std::vector<SpoolRow>> read_rows(sql::Connection& conn, std::string_view query,
                                        bool with_created, std::size_t limit) {
    auto stmt = conn.prepare(query);
    if (!stmt) {
        return err(spool_error(stmt.error()));
    }
    return collect_rows(stmt.value(), with_created, limit);
}

Result<std::vector<SpoolRow>> read_rows_from(sql::Connection& conn, std::string_view from_id,
                                             std::size_t limit) {
    auto stmt = conn.prepare("SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                             " FROM messages WHERE delivered = 0 AND from_id = ?1 ORDER BY id ASC");
    if (!stmt) {
        return err(spool_error(stmt.error()));
    }
    if (auto b = stmt.value().bind_text(1, from_id); !b) {
        return err(b.error());
    }
    return collect_rows(stmt.value(), true, limit);
}

// Runs `st` once for each row id bound to ?1. The statement is reset after
// every run, a failed one too, so a statement kept for later is ready.
Status<> run_for_each_id(sql::Statement& st, const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
        if (auto b = st.bind_int(1, id); !b) {
            return b;
        }
        auto r = st.run();
        st.reset();
        if (!r) {
            return r;
        }
    }
    return ok_status();
}

std::vector<int64_t> ids_of(const std::vector<SpoolRow>& rows) {
    std::vector<int64_t> ids;
    ids.reserve(rows.size());
    for (const auto& row : rows) {
        ids.push_back(row.id);
    }
    return ids;
}

Status<> mark_rows(sql::Connection& conn, const std::vector<SpoolRow>& rows) {
    auto stmt = conn.prepare(kMark);
    if (!stmt) {
        return err(stmt.error());
    }
    return run_for_each_id(stmt.value(), ids_of(rows));
}

// Undoes the marks of rows that their drainer could not hand out after all
// (it held the drain lock throughout, so no one saw them delivered).
Status<> set_waiting_again(sql::Connection& conn, const std::vector<SpoolRow>& rows) {
    auto tx = sql::ImmediateTransaction::begin(conn);
    if (!tx) {
        return err(tx.error());
    }
    auto stmt = conn.prepare("UPDATE messages SET delivered = 0 WHERE id = ?1");
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto s = run_for_each_id(stmt.value(), ids_of(rows)); !s) {
        return s;
    }
    return tx.value().commit();
}

// The drains that return rendered text do not read created_at, so a row
// whose created_at another writer stored with a wrong type is still handed
// over by them.
std::string_view select_for(DrainScope scope, bool with_created) {
    if (scope == DrainScope::All) {
        return with_created ? "SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                              " FROM messages WHERE delivered = 0 ORDER BY id ASC"
                            : "SELECT id, from_id, body, " ROOK_SPOOL_TABLE_MARK
                              " FROM messages WHERE delivered = 0 ORDER BY id ASC";
    }
    return with_created ? "SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                          " FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC"
                        : "SELECT id, from_id, body, " ROOK_SPOOL_TABLE_MARK
                          " FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
}

// Which rows a claim takes.
struct ClaimFilter {
    DrainScope scope = DrainScope::All;
    std::optional<std::string_view> from_id;  // only rows of this sender
    bool with_created = true;                 // read created_at too
    const RowPicks* picks = nullptr;          // rows named by id
};

// A list of row ids as one bound parameter: a JSON array that the query
// reads with json_each, so a list of any length is one parameter.
std::string id_array(const std::vector<int64_t>& ids) {
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ',';
        text += std::to_string(ids[i]);
    }
    text += ']';
    return text;
}

// The claim query of a scope with rows named by id taken besides it or
// passed over; each id list is bound as one JSON array parameter.
Result<std::vector<SpoolRow>> read_picked_rows(sql::Connection& conn, DrainScope scope,
                                               const RowPicks& picks, std::size_t limit) {
    std::string query = "SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                        " FROM messages WHERE delivered = 0";
    std::vector<std::string> bound;  // parameter values in order
    if (scope == DrainScope::NonDeferred) {
        if (picks.also.empty()) {
            query += " AND deferred = 0";
        } else {
            bound.push_back(id_array(picks.also));
            query += " AND (deferred = 0 OR id IN (SELECT value FROM json_each(?" +
                     std::to_string(bound.size()) + ")))";
        }
    }
    if (!picks.skip.empty()) {
        bound.push_back(id_array(picks.skip));
        query += " AND id NOT IN (SELECT value FROM json_each(?" + std::to_string(bound.size()) +
                 "))";
    }
    query += " ORDER BY id ASC";
    auto stmt = conn.prepare(query);
    if (!stmt) {
        return err(spool_error(stmt.error()));
    }
    for (std::size_t i = 0; i < bound.size(); ++i) {
        if (auto b = stmt.value().bind_text(static_cast<int>(i) + 1, bound[i]); !b) {
            return err(b.error());
        }
    }
    return collect_rows(stmt.value(), true, limit);
}

// Takes the drain lock as `wait` says; the error DRAIN_LOCK_BUSY when it is
// not free in time.
Result<DrainLock> take_drain_lock(std::string_view perch_id, const fs::path& rookery,
                                  LockWait wait) {
    auto lock = DrainLock::open(perch_id, rookery);
    if (!lock) {
        return err(lock.error());
    }
    bool taken = wait == LockWait::Wait ? lock.value().take_within(DRAIN_LOCK_WAIT)
                                        : lock.value().try_take();
    if (!taken) {
        return err(std::string(DRAIN_LOCK_BUSY));
    }
    return std::move(lock).value();
}

// The rows a claim takes, once the table has confirmed that they wait.
Result<std::vector<SpoolRow>> read_filtered(sql::Connection& conn, const ClaimFilter& filter,
                                            std::size_t limit) {
    if (filter.from_id) {
        return read_rows_from(conn, *filter.from_id, limit);
    }
    if (filter.picks != nullptr) {
        return read_picked_rows(conn, filter.scope, *filter.picks, limit);
    }
    return read_rows(conn, select_for(filter.scope, filter.with_created), filter.with_created,
                     limit);
}

// Claims the rows under the drain lock. Without `deliver` they are read and
// marked in one write transaction (nothing is printed meanwhile). With it,
// they are read, handed to `deliver` with no transaction open, and marked in
// one short transaction only when it reports success; the drain lock keeps
// every other drainer away meanwhile.
Result<std::vector<SpoolRow>> claim_rows_as_found(std::string_view perch_id,
                                                  const fs::path& rookery, ClaimFilter filter,
                                                  std::size_t limit, const SpoolHandover* deliver,
                                                  LockWait wait) {
    auto lock = take_drain_lock(perch_id, rookery, wait);
    if (!lock) {
        return err(lock.error());
    }
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    if (deliver == nullptr) {
        auto tx = sql::ImmediateTransaction::begin(conn.value());
        if (!tx) {
            return err(tx.error());
        }
        if (auto p = purge_expired(conn.value()); !p) {
            return err(p.error());
        }
        auto rows = read_filtered(conn.value(), filter, limit);
        if (!rows) {
            return err(rows.error());
        }
        if (auto m = mark_rows(conn.value(), rows.value()); !m) {
            return err(m.error());
        }
        if (auto c = tx.value().commit(); !c) {
            return err(c.error());
        }
        return rows;
    }
    if (auto p = purge_expired(conn.value()); !p) {
        return err(p.error());
    }
    auto rows = read_filtered(conn.value(), filter, limit);
    if (!rows || rows.value().empty()) {
        return rows;
    }
    if (!(*deliver)(rows.value())) {
        return err("the rows could not be handed over; they stay waiting");
    }
    auto tx = sql::ImmediateTransaction::begin(conn.value());
    if (!tx) {
        return err(tx.error());
    }
    if (auto m = mark_rows(conn.value(), rows.value()); !m) {
        return err(m.error());
    }
    if (auto c = tx.value().commit(); !c) {
        return err(c.error());
    }
    return rows;
}

Result<std::vector<SpoolRow>> claim_rows(std::string_view perch_id, const fs::path& rookery,
                                         ClaimFilter filter, std::size_t limit,
                                         const SpoolHandover* deliver, LockWait wait) {
    return named_repair(claim_rows_as_found(perch_id, rookery, filter, limit, deliver, wait));
}

std::vector<std::string> render_all(const std::vector<SpoolRow>& rows) {
    std::vector<std::string> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        out.push_back(render_spool_row(row.from_id, row.body));
    }
    return out;
}

}  // namespace

std::string render_spool_row(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) {
        return std::string(body);
    }
    std::string text = "__REPLY_TO__:";
    text.append(from_id);
    text.push_back('\n');
    text.append(body);
    return text;
}

std::string spool_repair() {
    return rook_command(kRepairArgs);
}

bool is_spool_damage(std::string_view error) {
    // Whichever way the command was named where the error was made.
    for (std::string_view program : {"rook ", "$ROOK "}) {
        const std::string hint = "(run `" + std::string(program) + std::string(kRepairArgs) + "`";
        if (error.find(hint) != std::string_view::npos) return true;
    }
    return false;
}

Status<> check_spool_perch_id(std::string_view perch_id) {
    if (perch_id.empty() || perch_id == "." || perch_id == ".." ||
        perch_id.find_first_of("/\\:") != std::string_view::npos ||
        perch_id.find('\0') != std::string_view::npos) {
        return err("invalid perch id '" + std::string(perch_id) +
                   "': not a single plain directory name");
    }
    auto checked = validate_agent_id(perch_id);
    if (checked) {
        return ok_status();
    }
    if (valid_self_of_psyche(perch_id)) {
        return ok_status();
    }
    return err(checked.error().display());
}

Result<DrainLock> DrainLock::open(std::string_view perch_id, const fs::path& rookery) {
    auto dir = perch_directory(perch_id, rookery);
    if (!dir) {
        return err(dir.error());
    }
    const fs::path path = dir.value() / "spool.lock";
    if (auto odd = refuse_odd_file(path); !odd) {
        return err(odd.error());
    }
    auto file = platform::FileLock::open(path);
    if (!file) {
        return err(file.error());
    }
    DrainLock lock;
    lock.lock_ = std::move(file).value();
    return lock;
}

void touch_has_messages(std::string_view perch_id) {
    fs::path flag = rookery_dir() / fs::path(std::string(perch_id)) / ".has-messages";
    // A symbolic link in the flag's place is left alone, never written through.
    (void)platform::open_for_write_nofollow(flag, platform::WriteMode::Truncate);
}

Status<> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                       const fs::path& rookery) {
    return named_repair(insert_row(perch_id, from_id, body, rookery, false));
}

Status<> spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                                std::string_view body, const fs::path& rookery) {
    return named_repair(insert_row(perch_id, from_id, body, rookery, true));
}

Status<> spool_messages(std::string_view perch_id, std::string_view from_id,
                        const std::vector<std::string>& bodies, const fs::path& rookery) {
    std::vector<NewSpoolRow> rows;
    rows.reserve(bodies.size());
    for (const auto& body : bodies) {
        rows.push_back({from_id, body, false});
    }
    return named_repair(store_spool_rows(perch_id, rows, rookery));
}

Result<int64_t> pending_count(std::string_view perch_id, const fs::path& rookery) {
    return named_repair(count_rows(perch_id, rookery,
                                   "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                   "(ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)"));
}

Result<int64_t> pending_count_non_deferred(std::string_view perch_id, const fs::path& rookery) {
    return named_repair(count_rows(perch_id, rookery,
                                   "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND "
                                   "deferred = 0 AND (ttl_seconds <= 0 OR created_at + "
                                   "ttl_seconds >= ?1)"));
}

namespace {

constexpr std::string_view kCheckSpoolIndexes = "PRAGMA integrity_check(messages)";

// The texts of the spool's schema as its schema table lists them, and
// whether the messages table holds any row (read in the same statement: no
// other one is compiled for an empty spool). A file without the table
// lists nothing from it.
struct StoredSchema {
    std::vector<std::string> texts;
    bool rows = false;
};

Result<StoredSchema> read_schema(sql::Connection& conn) {
    auto st = conn.prepare("SELECT sql, EXISTS (SELECT 1 FROM messages) FROM sqlite_master");
    if (!st && st.error() == "no such table: messages") {
        st = conn.prepare("SELECT sql, 0 FROM sqlite_master");
    }
    if (!st) return err(st.error());
    StoredSchema schema;
    for (;;) {
        auto step = st.value().step();
        if (!step) return err(step.error());
        if (step.value() == sql::Step::Done) break;
        schema.texts.push_back(st.value().column_text(0));
        schema.rows = schema.rows || st.value().column_int(1) != 0;
    }
    return schema;
}

// The ids of the rows `query` finds, in its order.
Result<std::vector<std::string>> ids_found(sql::Connection& conn, const std::string& query) {
    auto st = conn.prepare(query);
    if (!st) return err(st.error());
    std::vector<std::string> ids;
    for (;;) {
        auto step = st.value().step();
        if (!step) return err(step.error());
        if (step.value() == sql::Step::Done) return ids;
        ids.push_back(std::to_string(st.value().column_int(0)));
    }
}

// The rows whose delivered or deferred mark is not an integer (a flipped
// bit in a record header can make the mark an empty text, which no drain
// reads as waiting, so a waiting message would vanish unseen), and, in a
// table of `columns` columns, the waiting rows whose stored checksum does
// not match their values (a page of the file changed under them, which
// SQLite's checks cannot see: the file holds no checksum of its own). Rows
// without a checksum (stored by an older release) and a table without the
// column pass that second check. A row's values lie after its text in its
// record, on overflow pages for a long text: the walk of every row reads
// only the marks' types (no value), and only the waiting rows, found
// through their index, have their values read.
Status<> check_rows(sql::Connection& conn, int columns) {
    // The marks a table of an older form lacks are added at its next open.
    if (columns < 6) return ok_status();
    std::vector<std::string> found;
    auto marks = ids_found(conn, std::string("SELECT id FROM messages WHERE typeof(delivered) != "
                                             "'integer'") +
                                     (columns >= 7 ? " OR typeof(deferred) != 'integer'" : "") +
                                     " ORDER BY id");
    if (!marks) return err(marks.error());
    if (!marks.value().empty()) {
        found.push_back("the delivered or deferred mark of message(s) " +
                        join(marks.value(), ", ") + " is damaged");
    }
    if (columns >= 8) {
        if (auto defined = define_checksum_function(conn); !defined) return defined;
        auto sums = ids_found(conn,
                              "SELECT id FROM messages WHERE delivered = 0 AND checksum IS NOT "
                              "NULL AND checksum IS NOT rook_row_checksum(id, from_id, body, "
                              "created_at, ttl_seconds, deferred) ORDER BY id");
        if (!sums) return err(sums.error());
        if (!sums.value().empty()) {
            found.push_back("the stored checksum of waiting message(s) " +
                            join(sums.value(), ", ") + " does not match their text");
        }
    }
    if (found.empty()) return ok_status();
    return err(join(found, "; "));
}

// What a spool that passed SQLite's integrity check may still hide: a
// schema that differs from every form a release writes, marks of another
// type, checksums that do not match.
Status<> check_schema_and_rows(sql::Connection& conn) {
    auto schema = read_schema(conn);
    if (!schema) return err(schema.error());
    auto columns = compare_spool_schema(schema.value().texts);
    if (!columns) return err("the spool's schema is not one a release writes: " + columns.error());
    if (!schema.value().rows) return ok_status();
    return check_rows(conn, columns.value());
}

}  // namespace

Status<> check_spool_indexes(const fs::path& file) {
    auto conn = sql::Connection::open_existing(file);
    if (!conn) {
        return err(conn.error());
    }
    return sql::run_check(conn.value(), kCheckSpoolIndexes);
}

SpoolFileCheck check_spool_file(const fs::path& file) {
    SpoolFileCheck found;
    if (auto cut = sql::refuse_cut_database(file); !cut) {
        found.file = std::move(cut);
        return found;
    }
    auto conn = sql::Connection::open_existing(file);
    if (!conn) {
        found.file = err(conn.error());
        return found;
    }
    // One pass over a sound spool: the integrity check reads all that the
    // quick check reads and compares every index with its table besides.
    // Only when it finds something does the quick check tell a damaged file
    // apart from indexes that disagree with a sound table.
    Status<> whole = sql::run_check(conn.value(), "PRAGMA integrity_check(3)");
    if (whole) {
        if (auto rows = check_schema_and_rows(conn.value()); !rows) {
            found.file = std::move(rows);
            return found;
        }
        // A sound spool's WAL is copied into the file and emptied, as its
        // writers do once it holds a few pages (unless a connection at work
        // in it leaves that for later): the next check, and every process
        // that opens the spool, then has no log to read and index first.
        (void)conn.value().try_truncate_wal();
        return found;
    }
    found.file = sql::run_check(conn.value(), "PRAGMA quick_check(3)");
    if (found.file) {
        found.indexes = sql::run_check(conn.value(), kCheckSpoolIndexes);
    }
    return found;
}

namespace {

// The ids a partial index's own entries list (`query` names the index and
// its condition, which SQLite then takes from the index instead of the
// rows), as far as they can be read; `whole` says whether to their end.
std::vector<int64_t> index_entries(sql::Connection& conn, const char* query, bool* whole) {
    *whole = false;
    std::vector<int64_t> ids;
    auto st = conn.prepare(query);
    if (!st) return ids;
    for (;;) {
        auto step = st.value().step();
        if (step && step.value() == sql::Step::Done) *whole = true;
        if (!step || step.value() != sql::Step::Row || !st.value().column_is_int(0)) break;
        ids.push_back(st.value().column_int(0));
    }
    return ids;
}

// Among `ids`, those whose rows the table holds without a time to live.
std::vector<int64_t> rows_without_ttl(sql::Connection& conn, const std::vector<int64_t>& ids) {
    std::vector<int64_t> out;
    auto st = conn.prepare("SELECT ttl_seconds > 0 FROM messages NOT INDEXED WHERE id = ?1");
    if (!st) return out;
    for (int64_t id : ids) {
        auto& q = st.value();
        q.reset();
        if (!q.bind_int(1, id)) break;
        auto step = q.step();
        if (!step) break;
        if (step.value() == sql::Step::Row && !(q.column_is_int(0) && q.column_int(0) != 0)) {
            out.push_back(id);
        }
    }
    return out;
}

}  // namespace

std::vector<int64_t> ids_listed_waiting(sql::Connection& conn, bool* whole) {
    bool waiting_whole = false;
    std::vector<int64_t> ids = index_entries(
        conn, "SELECT id FROM messages INDEXED BY messages_waiting WHERE delivered = 0 ORDER BY id",
        &waiting_whole);
    if (whole != nullptr) *whole = waiting_whole;
    // The two indexes' trees have one shape, entries of an id and its row:
    // a page of one that damage put under the other's root reads as the
    // other's. An entry that the index of expiring rows holds for a row
    // without a time to live is one its own index never wrote, so it may be
    // the waiting index's; an entry of a row with one proves nothing.
    bool expiring_whole = false;
    const std::vector<int64_t> expiring = index_entries(
        conn, "SELECT id FROM messages INDEXED BY messages_expiring WHERE ttl_seconds > 0 ORDER BY id",
        &expiring_whole);
    std::vector<int64_t> foreign = rows_without_ttl(conn, expiring);
    if (foreign.empty()) return ids;
    std::sort(ids.begin(), ids.end());
    std::sort(foreign.begin(), foreign.end());
    std::vector<int64_t> all;
    all.reserve(ids.size() + foreign.size());
    std::set_union(ids.begin(), ids.end(), foreign.begin(), foreign.end(), std::back_inserter(all));
    return all;
}

Result<RebuiltIndexes> rebuild_spool_indexes(std::string_view perch_id,
                                             const fs::path& rookery) {
    auto lock = take_drain_lock(perch_id, rookery, LockWait::Wait);
    if (!lock) {
        return err(lock.error());
    }
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    RebuiltIndexes rebuilt;
    std::vector<int64_t>& witnessed = rebuilt.witnessed;
    {
        auto tx = sql::ImmediateTransaction::begin(conn.value());
        if (!tx) return err(spool_error(tx.error()));
        const std::vector<int64_t> listed = ids_listed_waiting(conn.value());
        // The other way round: a row without a checksum that the table
        // reads waiting and the old index does not list. No checksum covers
        // the mark, and one flipped bit in a record header turns a delivered
        // row waiting; or the index missed it. Which is true cannot be told:
        // it stays waiting, named. A table an older release made may lack
        // the checksum column: then no row has one.
        {
            auto unsummed = conn.value().prepare(
                "SELECT id FROM messages NOT INDEXED WHERE delivered = 0 AND checksum IS NULL "
                "ORDER BY id");
            if (!unsummed && unsummed.error().find("no such column") != std::string::npos) {
                unsummed = conn.value().prepare(
                    "SELECT id FROM messages NOT INDEXED WHERE delivered = 0 ORDER BY id");
            }
            if (!unsummed) return err(spool_error(unsummed.error()));
            for (;;) {
                auto step = unsummed.value().step();
                if (!step) return err(spool_error(step.error()));
                if (step.value() != sql::Step::Row) break;
                const int64_t id = unsummed.value().column_int(0);
                if (!std::binary_search(listed.begin(), listed.end(), id)) {
                    rebuilt.unlisted.push_back(id);
                }
            }
        }
        auto mark = conn.value().prepare(
            "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered != 0");
        if (!mark) return err(spool_error(mark.error()));
        auto held = conn.value().prepare("SELECT 1 FROM messages WHERE id = ?1");
        if (!held) return err(spool_error(held.error()));
        // A transaction deletes a row and its index entries together: an
        // entry whose row the table lacks witnesses a waiting row the table
        // lost (a damaged page of it), which a rebuild from the table would
        // drop without a word. The spool is left as it was, for the repair.
        std::size_t lost = 0;
        for (int64_t id : listed) {
            auto& st = mark.value();
            st.reset();
            if (auto b = st.bind_int(1, id); !b) return err(spool_error(b.error()));
            if (auto step = st.step(); !step) return err(spool_error(step.error()));
            if (conn.value().changes() > 0) {
                witnessed.push_back(id);
                continue;
            }
            auto& row = held.value();
            row.reset();
            if (auto b = row.bind_int(1, id); !b) return err(spool_error(b.error()));
            auto step = row.step();
            if (!step) return err(spool_error(step.error()));
            if (step.value() != sql::Step::Row) ++lost;
        }
        if (lost > 0) {
            return err("the index of waiting messages lists " + std::to_string(lost) +
                       " message(s) that its table does not hold");
        }
        if (auto r = conn.value().exec("REINDEX messages"); !r) {
            return err(spool_error(r.error()));
        }
        // A damaged page the index check stopped short of (the sums are
        // checked only on a spool whose indexes agree): the spool is left
        // as it was, for the repair to set aside.
        if (auto sums = check_schema_and_rows(conn.value()); !sums) return err(sums.error());
        if (auto c = tx.value().commit(); !c) return err(spool_error(c.error()));
    }
    if (auto checked = check_spool_indexes(rookery / fs::path(std::string(perch_id)) / "spool.db");
        !checked) {
        return err(checked.error());
    }
    // A row the old index missed was never shown, and the hooks look at the
    // spool only when the flag is set: set it as a send would.
    auto waiting = conn.value().prepare("SELECT 1 FROM messages WHERE delivered = 0 LIMIT 1");
    if (waiting && waiting.value().step().value_or(sql::Step::Done) == sql::Step::Row) {
        touch_has_messages(perch_id);
    }
    return rebuilt;
}

Result<std::vector<int64_t>> still_waiting(std::string_view perch_id,
                                           const std::vector<int64_t>& ids,
                                           const fs::path& rookery) {
    std::vector<int64_t> out;
    if (ids.empty()) {
        return out;
    }
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    auto stmt = conn.value().prepare(
        "SELECT id FROM messages WHERE delivered = 0 AND id IN (SELECT value FROM "
        "json_each(?1)) ORDER BY id ASC");
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto b = stmt.value().bind_text(1, id_array(ids)); !b) {
        return err(b.error());
    }
    for (;;) {
        auto step = stmt.value().step();
        if (!step) {
            return err(step.error());
        }
        if (step.value() == sql::Step::Done) {
            return out;
        }
        out.push_back(stmt.value().column_int(0));
    }
}

Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id, const fs::path& rookery) {
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    if (auto p = purge_expired(conn.value()); !p) {
        return err(spool_error(p.error()));
    }
    return named_repair(read_rows(conn.value(),
                                  "SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                                  " FROM messages WHERE delivered = 0 ORDER BY id ASC",
                                  true, 0));
}

Result<std::vector<std::string>> drain_all(std::string_view perch_id, const fs::path& rookery) {
    auto rows = claim_rows(perch_id, rookery, {DrainScope::All, std::nullopt, false}, 0, nullptr,
                           LockWait::Wait);
    if (!rows) {
        return err(rows.error());
    }
    return render_all(rows.value());
}

Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const fs::path& rookery) {
    auto rows = claim_rows(perch_id, rookery, {DrainScope::NonDeferred, std::nullopt, false}, 0,
                           nullptr, LockWait::Wait);
    if (!rows) {
        return err(rows.error());
    }
    return render_all(rows.value());
}

Result<std::vector<SpoolMessage>> drain_non_deferred_with_metadata(std::string_view perch_id,
                                                                   const fs::path& rookery) {
    auto rows = claim_rows(perch_id, rookery, {DrainScope::NonDeferred, std::nullopt, true}, 0,
                           nullptr, LockWait::Wait);
    if (!rows) {
        return err(rows.error());
    }
    std::vector<SpoolMessage> out;
    for (auto& row : rows.value()) {
        out.push_back(SpoolMessage{std::move(row.from_id), std::move(row.body), row.created_at});
    }
    return out;
}

Result<std::optional<std::string>> drain_one(std::string_view perch_id, const fs::path& rookery) {
    auto rows = claim_rows(perch_id, rookery, {DrainScope::All, std::nullopt, false}, 1, nullptr,
                           LockWait::Wait);
    if (!rows) {
        return err(rows.error());
    }
    if (rows.value().empty()) {
        return std::optional<std::string>{};
    }
    const auto& row = rows.value().front();
    return std::optional<std::string>{render_spool_row(row.from_id, row.body)};
}

Status<> mark_delivered(std::string_view perch_id, const std::vector<int64_t>& ids,
                        const fs::path& rookery) {
    if (ids.empty()) {
        return ok_status();
    }
    std::vector<SpoolRow> rows;
    for (int64_t id : ids) {
        rows.push_back(SpoolRow{id, {}, {}, 0});
    }
    return in_spool_transaction(perch_id, rookery,
                                [&](sql::Connection& conn) { return mark_rows(conn, rows); });
}

Result<std::size_t> handover_rows(std::string_view perch_id, const fs::path& rookery,
                                  DrainScope scope, std::size_t limit, const SpoolHandover& deliver,
                                  LockWait wait, const RowPicks& picks) {
    const bool picked = !picks.also.empty() || !picks.skip.empty();
    auto rows =
        claim_rows(perch_id, rookery, {scope, std::nullopt, true, picked ? &picks : nullptr}, limit,
                   &deliver, wait);
    if (!rows) {
        return err(rows.error());
    }
    return rows.value().size();
}

Result<std::size_t> handover_marked_first(std::string_view perch_id, const fs::path& rookery,
                                          DrainScope scope, std::size_t limit,
                                          const MarkFirstHandover& handover, LockWait wait,
                                          const RowPicks& picks) {
    auto lock = take_drain_lock(perch_id, rookery, wait);
    if (!lock) {
        return err(lock.error());
    }
    auto conn = open_spool(perch_id, rookery);
    if (!conn) {
        return err(conn.error());
    }
    conn.value().limit_lock_waits(handover.lock_wait);
    // Expired rows are only ever left out here, never handed over: a purge
    // that finds the file busy waits for a later run.
    if (auto p = purge_expired(conn.value()); !p && !conn.value().last_error_busy()) {
        return err(p.error());
    }
    const bool picked = !picks.also.empty() || !picks.skip.empty();
    auto rows =
        read_filtered(conn.value(), {scope, std::nullopt, true, picked ? &picks : nullptr}, limit);
    if (!rows || rows.value().empty()) {
        return rows ? Result<std::size_t>(std::size_t{0}) : err(rows.error());
    }
    auto& taken = rows.value();
    taken.resize(std::min(handover.choose(taken), taken.size()));
    if (taken.empty()) {
        return std::size_t{0};
    }
    {
        auto tx = sql::ImmediateTransaction::begin(conn.value());
        if (!tx) {
            return err(tx.error());
        }
        if (auto m = mark_rows(conn.value(), taken); !m) {
            return err(m.error());
        }
        if (auto c = tx.value().commit(); !c) {
            return err(c.error());
        }
    }
    if (handover.show(taken)) {
        return taken.size();
    }
    // Not shown: waiting again, for the next drainer.
    conn.value().limit_lock_waits(std::chrono::milliseconds(kBusyWaitMs));
    if (auto r = set_waiting_again(conn.value(), taken); !r) {
        return err("the messages were not shown and could not be set waiting again: " +
                   r.error());
    }
    return err("the messages could not be shown; they stay waiting");
}

Result<std::size_t> handover_rows_from(std::string_view perch_id, const fs::path& rookery,
                                       std::string_view from_id, std::size_t limit,
                                       const SpoolHandover& deliver, LockWait wait) {
    auto rows =
        claim_rows(perch_id, rookery, {DrainScope::All, from_id, true}, limit, &deliver, wait);
    if (!rows) {
        return err(rows.error());
    }
    return rows.value().size();
}

namespace {

// The device and inode of the file `file` names; none when it cannot be
// examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> file_id(const fs::path& file) {
    const auto identity = platform::file_identity(file);
    if (!identity) return std::nullopt;
    return std::pair{identity->dev, identity->ino};
}

}  // namespace

Result<KeptSpool::Opened> KeptSpool::open_file(std::string_view perch_id, const fs::path& rookery) {
    const fs::path file = rookery / fs::path(std::string(perch_id)) / "spool.db";
    // The file opened is the one the path names before and after the open,
    // unless a repair renamed it in between: then the open is tried again.
    for (int tries = 1;; ++tries) {
        const auto before = file_id(file);
        auto conn = open_spool(perch_id, rookery);
        if (!conn) {
            return err(conn.error());
        }
        const auto after = file_id(file);
        if (before && after != before && tries < 3) {
            continue;
        }
        // A committed row survives the death of this process (the WAL is in
        // the kernel's hands); only a machine crash could take the last
        // commits.
        if (auto s = conn.value().exec("PRAGMA synchronous=NORMAL"); !s) {
            return err(s.error());
        }
        // Emptying the WAL syncs it and the database file to disk; after a
        // commit it would hold up the answer to the sender. The listener
        // does it itself (empty_wal_when_due). The connection stays open, so
        // the WAL's shared index stays built and the WAL starts over after
        // each emptying.
        conn.value().leave_wal_to_owner(true);
        return Opened{std::move(conn).value(), after};
    }
}

KeptSpool::KeptSpool(Opened opened, std::string_view perch_id, const fs::path& rookery)
    : conn_(std::move(opened.conn)),
      perch_id_(perch_id),
      rookery_(rookery),
      file_(rookery / fs::path(std::string(perch_id)) / "spool.db"),
      opened_(opened.file) {}

Result<KeptSpool> KeptSpool::open(std::string_view perch_id, const fs::path& rookery) {
    auto opened = open_file(perch_id, rookery);
    if (!opened) {
        return err(opened.error());
    }
    return KeptSpool(std::move(opened).value(), perch_id, rookery);
}

KeptSpool::~KeptSpool() {
    if (!replaced()) {
        conn_.truncate_wal();
    }
}

bool KeptSpool::replaced() const {
    if (!opened_) {
        return false;
    }
    if (const auto now = file_id(file_)) {
        return *now != *opened_;
    }
    std::error_code ec;
    return !fs::exists(file_, ec) && !ec;
}

Status<> KeptSpool::reopen() {
    auto opened = open_file(perch_id_, rookery_);
    if (!opened) {
        return err(opened.error());
    }
    // The statements go before the connection they were prepared on.
    insert_.reset();
    mark_.reset();
    conn_ = std::move(opened.value().conn);
    opened_ = opened.value().file;
    left_ = false;
    purged_ = false;
    last_write_ = {};
    next_try_ = {};
    return ok_status();
}

void KeptSpool::wrote() {
    last_write_ = Clock::now();
}

std::optional<KeptSpool::Clock::time_point> KeptSpool::wal_due() const {
    const int frames = conn_.wal_frames();
    if (frames == 0 || left_) {
        return std::nullopt;
    }
    const auto due = frames >= KEPT_WAL_FRAMES ? last_write_ : last_write_ + KEPT_WAL_QUIET;
    return std::max(due, next_try_);
}

void KeptSpool::empty_wal_when_due(Clock::time_point now) {
    const auto due = wal_due();
    if (!due || now < *due) {
        return;
    }
    // A file set aside keeps its WAL as it is.
    if (replaced()) {
        left_ = true;
        return;
    }
    if (!conn_.try_truncate_wal()) {
        next_try_ = now + KEPT_WAL_QUIET;
    }
}

Result<sql::Statement*> KeptSpool::kept_statement(std::optional<sql::Statement>& slot,
                                                  std::string_view query) {
    if (!slot) {
        auto stmt = conn_.prepare(query);
        if (!stmt) {
            return err(stmt.error());
        }
        slot = std::move(stmt).value();
    }
    return &*slot;
}

Result<int64_t> KeptSpool::insert(std::string_view from_id, std::string_view body) {
    wrote();
    if (!insert_) {
        auto st = prepare_insert(conn_);
        if (!st) {
            return err(spool_error(st.error()));
        }
        insert_ = std::move(st).value();
    }
    auto stored = insert_with(conn_, *insert_, from_id, body, false);
    if (!stored) {
        return err(spool_error(stored.error()));
    }
    return stored.value();
}

Result<std::vector<SpoolRow>> KeptSpool::waiting_after(int64_t after_id, std::size_t limit) {
    if (!purged_) {
        if (auto p = purge_expired(conn_); !p) {
            return err(spool_error(p.error()));
        }
        purged_ = true;
    }
    auto stmt = conn_.prepare("SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                              " FROM messages WHERE delivered = 0 AND deferred = 0 AND id > ?1 "
                              "ORDER BY id ASC");
    if (!stmt) {
        return err(spool_error(stmt.error()));
    }
    if (auto b = stmt.value().bind_int(1, after_id); !b) {
        return err(b.error());
    }
    return collect_rows(stmt.value(), true, limit);
}

Result<std::vector<SpoolRow>> KeptSpool::waiting_listed(const std::vector<int64_t>& ids) {
    if (ids.empty()) {
        return std::vector<SpoolRow>{};
    }
    auto stmt = conn_.prepare("SELECT id, from_id, body, created_at, " ROOK_SPOOL_TABLE_MARK
                              " FROM messages WHERE delivered = 0 AND id IN "
                              "(SELECT value FROM json_each(?1)) ORDER BY id ASC");
    if (!stmt) {
        return err(spool_error(stmt.error()));
    }
    if (auto b = stmt.value().bind_text(1, id_array(ids)); !b) {
        return err(b.error());
    }
    return collect_rows(stmt.value(), true, 0);
}

Status<> KeptSpool::mark(const std::vector<int64_t>& ids) {
    if (ids.empty()) {
        return ok_status();
    }
    wrote();
    auto tx = sql::ImmediateTransaction::begin(conn_);
    if (!tx) {
        return err(tx.error());
    }
    auto stmt = kept_statement(mark_, kMark);
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto s = run_for_each_id(*stmt.value(), ids); !s) {
        return s;
    }
    return named_repair(tx.value().commit());
}

Status<> KeptSpool::remove(int64_t id) {
    wrote();
    if (auto secure = delete_securely(conn_); !secure) {
        return secure;
    }
    auto stmt = conn_.prepare("DELETE FROM messages WHERE id = ?1 AND delivered = 0");
    if (!stmt) {
        return err(stmt.error());
    }
    if (auto b = stmt.value().bind_int(1, id); !b) {
        return b;
    }
    return stmt.value().run();
}

}  // namespace rook

#undef ROOK_SPOOL_TABLE_MARK
