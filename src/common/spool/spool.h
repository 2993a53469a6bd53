#pragma once
// The per-perch message spool: a SQLite file `spool.db` in the perch's
// directory under the rookery, holding the messages that wait for the perch.
//
// Every operation opens its own connection (WAL journal, 5000 ms busy
// time-out), does its work and closes it. Delivered rows are marked, never
// deleted; the reading operations first purge rows whose positive
// ttl_seconds has run out.
//
// Handing rows over: every drainer holds the perch's drain lock (`DrainLock`,
// a lock file `spool.lock` beside the database) from reading its rows to the
// short transaction that marks them, so two drainers of one spool (a
// listener and a message hook) never both get the same row. The
// `handover_*` operations pass the rows to a callback between the read and
// the marks and mark them only when the callback reports that it has printed
// them; when it fails, or the process dies first, the rows stay waiting (the
// kernel drops a dead holder's lock). A row marked delivered has therefore
// always been handed out successfully. No write transaction is ever open
// while rows are printed: an insert (a sender, a fired reminder) never takes
// the drain lock and never waits on a reader for more than a short
// transaction.
//
// The drains find waiting rows through a partial index. A row that the
// index lists while the table itself marks it delivered (a stale index
// page) could never be marked again: every drain would hand it over anew.
// The drains confirm each row they read against the table and, for such a
// row, fail with an error naming `rook doctor --fix`, handing nothing over.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/spool/sqlite_conn.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace rook {

// One undelivered row, as `peek_all` returns it.
struct SpoolRow {
    int64_t id = 0;
    std::string from_id;
    std::string body;
    int64_t created_at = 0;
};

// A drained row that is handed over without rendering.
struct SpoolMessage {
    std::string from_id;
    std::string body;
    int64_t created_at = 0;
};

// "__REPLY_TO__:" + from_id + "\n" + body when from_id is not empty (blanks
// count as not empty), else the body unchanged.
std::string render_spool_row(std::string_view from_id, std::string_view body);

// The repair a spool error names when the spool's files are damaged (not a
// database, a malformed one, a damaged write-ahead log, a directory where a
// file belongs): such an error ends with "(run `rook doctor --fix` ...)",
// or "$ROOK doctor --fix" inside an assistant session (`rook_command`).
std::string spool_repair();
// Whether a spool error is such damage, which no retry mends.
bool is_spool_damage(std::string_view error);

// Refuses a perch id that cannot safely name a directory under the rookery:
// not a single plain name, or not an agent id (an agent id followed by
// "-psyche" is accepted too). The error text says why.
Status<> check_spool_perch_id(std::string_view perch_id);

// The perch's drain lock. Held by a drainer from reading waiting rows,
// through printing them, to the transaction that marks them; never by an
// insert. Opening it creates the perch directory like opening the spool.
class DrainLock {
  public:
    static Result<DrainLock> open(std::string_view perch_id, const std::filesystem::path& rookery);
    bool try_take() { return lock_.try_lock(); }
    bool take_within(std::chrono::milliseconds max_wait) { return lock_.lock_within(max_wait); }
    void release() { lock_.unlock(); }
    bool held() const { return lock_.held(); }

  private:
    platform::FileLock lock_;
};

// How long a drainer that is willing to wait waits for the drain lock.
inline constexpr std::chrono::milliseconds DRAIN_LOCK_WAIT{5000};
// The error of a drain that did not wait for a busy drain lock.
inline constexpr std::string_view DRAIN_LOCK_BUSY =
    "another process is handing this perch's messages over";

// Writes the perch's empty `.has-messages` flag file (failures ignored).
void touch_has_messages(std::string_view perch_id);

// Inserts one waiting row (deferred 0 / deferred 1, no expiry, created now)
// and then writes the perch's empty `.has-messages` flag file.
Status<> spool_message(std::string_view perch_id, std::string_view from_id, std::string_view body,
                       const std::filesystem::path& rookery);
Status<> spool_message_deferred(std::string_view perch_id, std::string_view from_id,
                                std::string_view body, const std::filesystem::path& rookery);

// Undelivered, unexpired rows (all / only those not deferred). No purge.
Result<int64_t> pending_count(std::string_view perch_id, const std::filesystem::path& rookery);
Result<int64_t> pending_count_non_deferred(std::string_view perch_id,
                                           const std::filesystem::path& rookery);

// Inserts one waiting row (not deferred) per body, all from `from_id`, in
// one transaction (all or none), then writes `.has-messages`.
Status<> spool_messages(std::string_view perch_id, std::string_view from_id,
                        const std::vector<std::string>& bodies,
                        const std::filesystem::path& rookery);

// Creates on `conn` what a spool holds when it is missing: the table, the
// columns added since it was first defined, and the two indexes.
Status<> prepare_spool(sql::Connection& conn);

// One waiting row to store with store_spool_rows.
struct NewSpoolRow {
    std::string_view from_id;
    std::string_view body;
    bool deferred = false;
};

// Stores the rows in one transaction (all or none), in their order, then
// writes `.has-messages`. Errors are SQLite's, with no repair named.
Status<> store_spool_rows(std::string_view perch_id, const std::vector<NewSpoolRow>& rows,
                          const std::filesystem::path& rookery);

// One row a repair brings back into a fresh spool, as it was stored.
struct KeptSpoolRow {
    int64_t id = 0;
    std::string_view from_id;
    std::string_view body;
    int64_t created_at = 0;
    int64_t ttl_seconds = 0;
    bool deferred = false;
    // The checksum it was stored with (row_checksum), which must match the
    // values above; none for a row an older release stored without one.
    std::optional<int64_t> checksum;
};

// Stores rows that a repair read out of a damaged spool, waiting, each with
// the id, created_at, ttl_seconds, deferred and checksum it was stored with,
// in one transaction (all or none); a row whose checksum does not match its
// values is refused, and nothing is stored. Rows a sender stored in the fresh spool while
// the repair ran move up past every id the old spool may have held, in
// their order. The table's id sequence is raised to at least
// `sequence_floor` (when given) and to the highest id the table then holds,
// so no later insert takes an id a row of the old spool once had. Writes
// `.has-messages` when a row was stored.
Status<> restore_spool_rows(std::string_view perch_id, const std::vector<KeptSpoolRow>& rows,
                            std::optional<int64_t> sequence_floor,
                            const std::filesystem::path& rookery);

// The ids among `rows` (ids, each with the checksum a set-aside spool
// shows it stored with, or none) that the perch's spool does not hold: it
// has no row of that id, or one stored with another checksum (a row shown
// without one is held by any row of its id). Without a spool file every
// one is missing, and nothing is created.
Result<std::vector<int64_t>> ids_not_held(
    std::string_view perch_id, const std::vector<std::pair<int64_t, std::optional<int64_t>>>& rows,
    const std::filesystem::path& rookery);

// SQLite's integrity check of the spool's table and of its indexes against
// it, over an existing spool file as it is (its WAL included; nothing is
// created). The quick check does not compare an index with its table; an
// index of waiting rows that lists a delivered row makes every drain hand
// that row over again, one that misses a waiting row never hands it over.
// Success, or the problems found (the first few).
Status<> check_spool_indexes(const std::filesystem::path& file);

// Whether a spool file is sound (`file`: SQLite's quick check, every row's
// delivered and deferred marks integers, and the stored checksum of every
// waiting row that has one matching its values) and its
// indexes agree with its table (`indexes`, as check_spool_indexes), on one
// connection to the file as it is: one pass of SQLite's integrity check for
// a sound spool, the two checks apart only when it finds something. A sound
// spool's WAL is then copied into its file and emptied, unless another
// connection is at work in it.
struct SpoolFileCheck {
    Status<> file = ok_status();
    Status<> indexes = ok_status();
};
SpoolFileCheck check_spool_file(const std::filesystem::path& file);

// The ids that the spool's index of waiting rows lists, as its own
// entries say (SQLite answers from the partial index alone, without the
// rows' marks in the table), ascending, as far as it can be read. Empty
// when it cannot be read. `whole`, when given, says whether it was read
// to its end. The index of expiring rows has the same shape, and a page
// of one under the other's root reads as the other's: the ids it lists
// whose rows have no time to live are entries it never wrote, and are
// listed too.
std::vector<int64_t> ids_listed_waiting(sql::Connection& conn, bool* whole = nullptr);

// Rebuilds the spool's indexes from its table, under the perch's drain
// lock, then checks them again; when a row waits, writes the perch's
// `.has-messages` flag as a send would (the old index may have hidden it
// from every drain). A row the old index listed waiting that the table
// marks delivered is a witness that it waited (one flipped bit in its
// record header marks it delivered): it is marked waiting again, in the
// same transaction, and its id returned (ascending); every other row is
// kept as it is. A row without a checksum (an older release's) that the
// table reads waiting while the old index does not list it may be a
// delivered one whose mark one flipped bit turned waiting: it is kept
// waiting, and its id returned as one that may have been shown already.
// An entry whose row the table does not hold witnesses a waiting row the
// table lost: the rebuild fails and changes nothing, so that the spool is
// repaired as a damaged one.
struct RebuiltIndexes {
    std::vector<int64_t> witnessed;  // marked waiting again, ascending
    std::vector<int64_t> unlisted;   // waiting without a checksum, unlisted, ascending
};
Result<RebuiltIndexes> rebuild_spool_indexes(std::string_view perch_id,
                                             const std::filesystem::path& rookery);

// The ids among `ids` whose rows still wait (deferred or not), ascending.
Result<std::vector<int64_t>> still_waiting(std::string_view perch_id,
                                           const std::vector<int64_t>& ids,
                                           const std::filesystem::path& rookery);

// Every undelivered row in ascending id order; marks nothing.
Result<std::vector<SpoolRow>> peek_all(std::string_view perch_id,
                                       const std::filesystem::path& rookery);

// Claim-and-return drains: the rows are marked delivered in one transaction
// and returned after it commits (rendered with `render_spool_row`).
Result<std::vector<std::string>> drain_all(std::string_view perch_id,
                                           const std::filesystem::path& rookery);
Result<std::vector<std::string>> drain_non_deferred(std::string_view perch_id,
                                                    const std::filesystem::path& rookery);
Result<std::vector<SpoolMessage>> drain_non_deferred_with_metadata(
    std::string_view perch_id, const std::filesystem::path& rookery);
// The waiting row with the lowest id (deferred or not), or none.
Result<std::optional<std::string>> drain_one(std::string_view perch_id,
                                             const std::filesystem::path& rookery);

// Marks every listed row delivered, all or none. An empty list returns at
// once without opening (or creating) anything.
Status<> mark_delivered(std::string_view perch_id, const std::vector<int64_t>& ids,
                        const std::filesystem::path& rookery);

// Whether a handover waits for a busy drain lock (up to DRAIN_LOCK_WAIT) or
// gives up at once with the error DRAIN_LOCK_BUSY.
enum class LockWait { Wait, Skip };

// Which rows a handover takes.
enum class DrainScope {
    All,          // every waiting row, deferred ones included
    NonDeferred,  // only rows with deferred 0
};

// Returns true when the rows were handed out (printed); false keeps them
// waiting.
using SpoolHandover = std::function<bool(const std::vector<SpoolRow>&)>;

// Waiting rows named by id that a handover takes besides its scope
// (`also`: deferred rows for a NonDeferred handover) or passes over (`skip`).
struct RowPicks {
    std::vector<int64_t> also;
    std::vector<int64_t> skip;
};

// Takes the drain lock (waiting for it as `wait` says), reads up to `limit`
// waiting rows of `scope` (adjusted by `picks`) in ascending id order (all
// of them when limit is 0), passes them to `deliver`, and marks them
// delivered only when `deliver` returns true. Returns the number of rows
// marked; 0 without calling `deliver` when none waits.
Result<std::size_t> handover_rows(std::string_view perch_id, const std::filesystem::path& rookery,
                                  DrainScope scope, std::size_t limit, const SpoolHandover& deliver,
                                  LockWait wait = LockWait::Wait, const RowPicks& picks = {});

// A handover that records before it shows, for a caller that could not
// record afterwards (a full disk, a lock that stays busy): `choose` sees the
// rows read and returns how many of the first ones to take; those are
// marked delivered in one short transaction and only then given to `show`.
// When the marks cannot be written nothing is shown; when `show` fails the
// rows are set waiting again (no other drainer saw them: the drain lock is
// held throughout).
struct MarkFirstHandover {
    std::function<std::size_t(const std::vector<SpoolRow>&)> choose;
    std::function<bool(const std::vector<SpoolRow>&)> show;
    // The longest wait for a lock of the spool file; the purge of expired
    // rows is skipped when it would wait longer.
    std::chrono::milliseconds lock_wait{5000};
};

// Takes the drain lock (as `wait` says), reads up to `limit` waiting rows
// of `scope` (adjusted by `picks`) and hands them over as `handover` says.
// Returns the number of rows taken and shown.
Result<std::size_t> handover_marked_first(std::string_view perch_id,
                                          const std::filesystem::path& rookery, DrainScope scope,
                                          std::size_t limit, const MarkFirstHandover& handover,
                                          LockWait wait, const RowPicks& picks = {});

// handover_rows restricted to the waiting rows (deferred or not) whose
// from_id is exactly `from_id`.
Result<std::size_t> handover_rows_from(std::string_view perch_id,
                                       const std::filesystem::path& rookery,
                                       std::string_view from_id, std::size_t limit,
                                       const SpoolHandover& deliver,
                                       LockWait wait = LockWait::Wait);

// The WAL of a listener's spool is emptied by the listener itself, never
// while a sender waits for its answer: once it holds KEPT_WAL_FRAMES frames
// (a few dozen messages; a message stores and marks about five pages), and
// whenever nothing was written to it for KEPT_WAL_QUIET.
inline constexpr int KEPT_WAL_FRAMES = 128;
inline constexpr std::chrono::milliseconds KEPT_WAL_QUIET{200};

// One spool connection kept open for a listener's whole run (WAL journal,
// synchronous NORMAL, which survives a killed process). The caller holds
// the perch's DrainLock around `waiting_after` and the printing and marking
// of what it returns.
//
// `doctor --fix` may set the spool file aside while the connection is open
// and a fresh file take its name: `replaced` tells (one stat of the path),
// and `reopen` moves the connection to the fresh file. Nothing is written
// to a file set aside once it is known to be one.
class KeptSpool {
  public:
    using Clock = std::chrono::steady_clock;

    static Result<KeptSpool> open(std::string_view perch_id, const std::filesystem::path& rookery);
    // Empties the WAL, so the senders and hooks that open the spool after
    // this run do not each rebuild its index from a long WAL.
    ~KeptSpool();
    KeptSpool(KeptSpool&&) = default;
    KeptSpool& operator=(KeptSpool&&) = default;

    // Whether the perch's `spool.db` is now another file than the one this
    // connection has open, or no file at all.
    bool replaced() const;
    // Opens the file the perch's `spool.db` names now (creating it when
    // missing, as every open of a spool does) in place of the one open,
    // which is closed as it is: its WAL is not copied into it.
    Status<> reopen();

    // When the WAL is next to be emptied (see KEPT_WAL_FRAMES); none while
    // this connection has left nothing in it, or its file was replaced.
    std::optional<Clock::time_point> wal_due() const;
    // Empties the WAL when that is due at `now`, unless the file was
    // replaced. A reader or writer of another process at work leaves it for
    // a later try; nothing waits.
    void empty_wal_when_due(Clock::time_point now);

    // Stores one waiting row (not deferred); returns its id. Writes no
    // `.has-messages` flag: the caller prints the row itself.
    Result<int64_t> insert(std::string_view from_id, std::string_view body);
    // Reads up to `limit` waiting rows that are not deferred and whose id is
    // above `after_id`, in ascending id order. The first read of the run
    // purges expired rows first; later passes do not scan the table again.
    Result<std::vector<SpoolRow>> waiting_after(int64_t after_id, std::size_t limit);
    // The waiting rows (deferred ones too) whose id is among `ids`, in
    // ascending id order, whatever a cursor says.
    Result<std::vector<SpoolRow>> waiting_listed(const std::vector<int64_t>& ids);
    // Marks the rows delivered in one short transaction, all or none.
    Status<> mark(const std::vector<int64_t>& ids);
    // Deletes a row this listener stored whose sender withdrew it (the
    // sender keeps the message in the spool itself).
    Status<> remove(int64_t id);

  private:
    // A device and inode.
    using FileId = std::pair<std::uint64_t, std::uint64_t>;
    // A connection and the file it opened; none when that could not be read.
    struct Opened {
        sql::Connection conn;
        std::optional<FileId> file;
    };
    static Result<Opened> open_file(std::string_view perch_id,
                                    const std::filesystem::path& rookery);
    KeptSpool(Opened opened, std::string_view perch_id, const std::filesystem::path& rookery);
    // The statement in `slot`, prepared on first use: a listener stores and
    // marks every message it takes, and preparing each time cost more than
    // running the statement.
    Result<sql::Statement*> kept_statement(std::optional<sql::Statement>& slot,
                                           std::string_view query);
    // Notes a write of this connection (for wal_due).
    void wrote();
    sql::Connection conn_;
    std::string perch_id_;
    std::filesystem::path rookery_;
    std::filesystem::path file_;  // the perch's spool.db
    std::optional<FileId> opened_;
    bool left_ = false;  // the file open was found replaced
    bool purged_ = false;
    Clock::time_point last_write_{};
    Clock::time_point next_try_{};  // after an emptying that found the WAL busy
    // Declared after the connection, so that they are finalized first.
    std::optional<sql::Statement> insert_;
    std::optional<sql::Statement> mark_;
};

}  // namespace rook
