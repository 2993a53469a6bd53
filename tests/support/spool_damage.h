#pragma once
// Seeded damage to spools made by the program, and the oracles a repair of
// them is judged by: shared by the repair's damage table and its fuzz
// target, so both assert the same things.
//
// The oracles read only what anyone outside the repair can see: SQLite's
// own reading, row by row by id, of the undamaged and the damaged files;
// the pages that hold each row's cell and overflow chain in the undamaged
// spool (read from its bytes as SQLite's file format defines them, apart
// from any reader of the program); the fresh spool's rows by id; and the
// repair's verdict (Pass or not) with the ids its report names. They share
// none of the repair's assumptions.
//
// No GoogleTest here: the fuzz target links this file too.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct sqlite3;

namespace rook {
class KeptSpool;
struct SpoolRecovery;
}

namespace rook::test {

// The bytes of a spool file and of its write-ahead log (empty: none).
struct SpoolBytes {
    std::string db;
    std::string wal;
};

// Writes `bytes` as `file` and, when there is a log, `file`-wal.
void write_spool_bytes(const std::filesystem::path& file, const SpoolBytes& bytes);

// What became of a message that was sent into a spool.
enum class Fate { Waiting, Delivered, Deleted };

// One message as it was sent, under the id the spool gave it.
struct SentMessage {
    std::string from_id;
    std::string body;
    bool deferred = false;
    int64_t ttl_seconds = 0;
    // The clock around its send; one value when the spool told it.
    int64_t created_min = 0;
    int64_t created_max = 0;
    Fate fate = Fate::Waiting;
    // The checksum column as the undamaged spool stores it (unknown for a
    // deleted row): a row is stored whole only with every column as it was.
    std::optional<int64_t> checksum;
};

// A spool made by the program, as its files were before any damage.
struct MadeSpool {
    std::string name;
    SpoolBytes bytes;
    std::map<int64_t, SentMessage> sent;  // by id
};

// Makes a spool through the program's own operations and records what was
// sent into it. The first thing that goes wrong is kept and `finish` says it.
// Times are read from the program's clock (now_secs): a caller that fixes
// it, and SQLite's random seed, gets the same files on every run (when no
// other process sends into the spool: those read their own clock, unless
// given made_alike_env(), as below).
class SpoolMaker;

// While one lives, this process makes a spool alike on every run and
// machine: the program's clock stands at kMadeAt and SQLite's random
// numbers (a log's salts, a temporary file's name) start again from
// kMadeSeed, so every row's created_at and the log's header are the same.
// The clock runs and SQLite seeds itself again when it ends. Make one
// before the SpoolMaker.
inline constexpr int64_t kMadeAt = 1718092800;  // 2024-06-11 08:00:00 UTC
inline constexpr int kMadeSeed = 20240611;
class MadeAlike {
  public:
    MadeAlike();
    ~MadeAlike();
    MadeAlike(const MadeAlike&) = delete;
    MadeAlike& operator=(const MadeAlike&) = delete;
};
// The variables that have a `rook` child do the same (ROOK_TEST_FIXED_NOW,
// ROOK_TEST_SQLITE_SEED): its clock at kMadeAt, its SQLite from kMadeSeed.
std::map<std::string, std::optional<std::string>> made_alike_env();

class SpoolMaker {
  public:
    SpoolMaker(std::filesystem::path rookery, std::string perch);
    ~SpoolMaker();
    SpoolMaker(const SpoolMaker&) = delete;
    SpoolMaker& operator=(const SpoolMaker&) = delete;

    const std::string& perch() const { return perch_; }
    std::filesystem::path db() const;

    // A message stored as a sender without a listener stores it.
    void send(const std::string& from, const std::string& body, bool deferred = false);
    // A message another process of the program stored (a `rook send`
    // child); whether it still waits is read from the spool at the end.
    void sent_elsewhere(const std::string& from, const std::string& body, bool deferred = false);
    // Another process of the program handed messages over (`poll --once`):
    // which ones is read from the spool at the end.
    void handed_over_elsewhere();
    // Every waiting message handed over, as the hooks take them.
    void deliver_all();
    // The waiting messages with these bodies marked delivered (found as a
    // reader of the program finds them, expired rows purged first).
    void deliver(const std::vector<std::string>& bodies);
    // A message another writer stored with a lifetime that has run out:
    // the program's next reading operation purges it.
    void expired(const std::string& from, const std::string& body);
    // From here on a listener's kept connection is open: it stores pushed
    // messages, marks them, and deletes those their senders withdrew.
    void listen();
    void pushed(const std::string& from, const std::string& body);
    void listener_marks(const std::vector<std::string>& bodies);
    void withdrawn(const std::string& body);
    // From here on a reader holds its snapshot open, so no checkpoint
    // empties the log: every later transaction stays in it.
    void hold_log();
    // Before the first send: the spool is made with pages of `page_size`
    // bytes.
    void page_size(uint32_t page_size);
    // Every row's checksum set to NULL, as an older release stores its
    // rows, and the log copied into the file and emptied.
    void as_older_release();
    // From here on every third `send` is stored as an older release stores
    // it: its insert names the columns it knows, leaving the checksum NULL
    // and `delivered` to its default.
    void older_release_sends();
    // Every fifth message this maker sent or pushed that the spool still
    // holds deleted by a connection whose `secure_delete` is off, as a
    // SQLite built so deletes: the row's cell stays on its page, only
    // unlinked from it.
    void delete_loosely();

    // The spool's files as they are now (taken while the listener and the
    // reader are still open), and every message by id, its fate as SQLite
    // reads it back. An error when the spool disagrees with what was done.
    std::optional<MadeSpool> finish(const std::string& name, std::string& error);

  private:
    struct Record {
        SentMessage message;
        std::optional<int64_t> id;
        bool fate_from_spool = false;
    };
    Record* find(const std::string& body);
    void note(const std::string& problem);
    int64_t id_of(const std::string& body);

    std::filesystem::path rookery_;
    std::string perch_;
    std::vector<Record> records_;
    std::unique_ptr<KeptSpool> kept_;
    sqlite3* reader_ = nullptr;
    bool older_sends_ = false;
    int sends_ = 0;
    int64_t started_ = 0;
    std::string problem_;
};

// Reads out `damaged` (a damaged copy of `made`), written in `dir` as a
// set-aside spool, into the perch `perch`, and says what that broke, one
// line each: a waiting message that did not come back and that the repair
// does not name (or, with `waiting_back`, that did not come back at all),
// one missing after a Pass, and a delivered or withdrawn message that
// waits again unnamed; or why it could not be read out.
std::vector<std::string> read_out_faults(const MadeSpool& made, const SpoolBytes& damaged,
                                         const std::filesystem::path& dir, const std::string& perch,
                                         const std::filesystem::path& rookery, bool waiting_back);

// The spools the damage is done to.
enum class SpoolKind {
    // Written by short connections only (senders, hooks, marks), as a perch
    // without a listener has it: most rows in the file, the last few
    // transactions in the log. Large and deferred messages, delivered ones,
    // a purged one.
    Short,
    // A listener's kept connection stored, marked and withdrew messages
    // after older ones were delivered: a long log of small transactions and
    // a large one, taken while the listener runs.
    Listener,
    // A reader held its snapshot while senders and drains went on: the file
    // holds an older state, the log every transaction since, several of
    // them growing the database (a 6 KB message, later ones, a 60 KB one).
    HeldLog,
    // Only named trials use it (seeds choose among kSpoolKinds): rows
    // without a checksum, as an older release stores them, and no log.
    Older,
};
inline constexpr SpoolKind kSpoolKinds[] = {SpoolKind::Short, SpoolKind::Listener,
                                            SpoolKind::HeldLog};
const char* spool_kind_name(SpoolKind kind);

// How a spool is made: its kind, its page size, and whether an older
// release, linked with a SQLite whose `secure_delete` is off, shared it
// (every third message stored without a checksum, and at the end every
// fifth message deleted with its cell left on its page).
struct SpoolShape {
    SpoolKind kind = SpoolKind::Short;
    uint32_t page_size = 4096;
    bool older = false;
};
// "short", "held-log-p512-older", ...: one name per shape.
std::string spool_shape_name(const SpoolShape& shape);

// A listener's kept connection stores `count` messages ("m1" and 400
// bytes, "m2", …) while a reader holds the log, so every transaction from
// the first message's on stays in it; then marks those at the places
// `marked` (from 0) delivered and withdraws those at `withdrawn`.
void fill_listener_log(SpoolMaker& maker, int count, const std::vector<int>& marked,
                       const std::vector<int>& withdrawn);

// Fills a spool of `shape` through `maker`. `elsewhere`, when given, is
// called once while the spool is being made, where other processes of the
// program (children) may send and hand messages over; it tells `maker`.
void fill_spool(const SpoolShape& shape, SpoolMaker& maker,
                const std::function<void(SpoolMaker&)>& elsewhere = {});

// What SQLite reads of one row, asked for by its id.
enum class Seen { Unreadable, Absent, Waiting, Delivered };
struct SeenRow {
    Seen state = Seen::Absent;
    std::string from_id;
    std::string body;
    int64_t created_at = 0;
    int64_t ttl_seconds = 0;
    bool deferred = false;
    std::optional<int64_t> checksum;  // the column as stored; none when NULL
    bool typed = true;  // every column of the type the table stores
};
using SeenById = std::map<int64_t, SeenRow>;

// SQLite reading ids 1 to `top` each by itself from a copy of `bytes`
// written in `dir` (without its log when `file_alone`).
SeenById sqlite_reads_by_id(const SpoolBytes& bytes, int64_t top, const std::filesystem::path& dir,
                            bool file_alone = false);
// Every row of the spool file `file` (and its log), as SQLite reads it from
// a copy in `dir`: each id up to `top` by itself, and a walk of the table.
SeenById sqlite_reads_all(const std::filesystem::path& file, int64_t top,
                          const std::filesystem::path& dir);
// The schema SQLite reads from a copy of `bytes` written in `dir`: each
// object's SQL text, in lower case (SQLite's names ignore case), by name;
// empty when SQLite cannot read it.
std::string sqlite_schema_words(const SpoolBytes& bytes, const std::filesystem::path& dir);

// The pages (1-based) that hold each row's cell and overflow chain in a
// sound database image `db` (no log) whose messages table has its root at
// `root`, read from its bytes; with `paths`, also each row's interior
// pages of the table's tree above its leaf, the root first.
std::map<int64_t, std::vector<uint32_t>> row_pages(
    const std::string& db, uint32_t root,
    std::map<int64_t, std::vector<uint32_t>>* paths = nullptr);

// What the oracles need of a made spool, read once.
struct Undamaged {
    const MadeSpool* made = nullptr;
    int64_t top = 0;                                 // ids read by id: up to this one
    SeenById newest;                                 // SQLite on the file with its log
    SeenById file_alone;                             // SQLite on the file without it
    std::map<int64_t, std::vector<uint32_t>> pages;  // of the newest state
    std::map<int64_t, std::vector<uint32_t>> file_pages;  // in the file without its log
    std::map<int64_t, std::vector<uint32_t>> tree;   // interior pages above each row
    std::string schema;                              // sqlite_schema_words of it
    std::string image;  // the newest state in one file: the log checkpointed into it
};
Undamaged look_undamaged(const MadeSpool& made, const std::filesystem::path& dir);

// One kind of damage: to pages of the database file, or to frames of the log.
enum class DamageKind {
    ZeroPage,
    FlipPage,
    SwapPages,
    CopyPage,
    CutFile,
    ZeroFrame,
    FlipFrame,
    SwapFrames,
    CopyFrame,
    // The delivered mark of a row that a leaf page of the file shows
    // waiting turned delivered (its serial type 8, the integer 0, made 9,
    // the integer 1) while the index of waiting rows still lists it: no
    // checksum covers the mark.
    FlipMark,
    // A bit of a field of the database header (page size, database size,
    // freelist, schema cookie) flipped in the file's page 1 or in a frame
    // of the log that holds page 1.
    FlipHeader,
    // A bit of the log's header flipped (a file damage when there is no
    // log).
    FlipLogHeader,
    // A bit of the messages table's schema text flipped, in a column's
    // name or in one of its `DEFAULT 0`, wherever a copy of it lies (the
    // file or a frame).
    FlipSchema,
    // Bytes past the file's last whole page, as an extension cut short
    // leaves them: no damage, and nothing may call it one.
    GrowFile,
};
inline constexpr uint32_t kDamageKinds = 14;
const char* damage_kind_name(DamageKind kind);

// A source of choices: a number from 0 to `bound` - 1 (`bound` > 0).
using Pick = std::function<uint32_t(uint32_t bound)>;

// The damaged files and what was done to them.
struct Damage {
    SpoolBytes bytes;
    std::vector<DamageKind> kinds;
    std::string what;  // each damage, for the trace
    // The page numbers whose content the damage may have taken: the file's
    // pages it wrote over, moved or cut off, and the pages that the log's
    // frames it wrote over or moved held.
    std::set<uint32_t> pages;
    bool log_touched = false;  // a byte of the log changed
    // The documented limit: the header of the log's last commit frame
    // destroyed. Nothing then proves that its transaction was committed,
    // and only "no crash, no wrong body" is asked.
    bool limit = false;
};

// One to four damages of the kinds above (`count`), places chosen by
// `pick`; frame damages need a log of two frames at least and are file
// damages otherwise. The file is cut (or grown) at most once; the log
// never.
Damage damage_spool(const SpoolBytes& undamaged, std::size_t count, const Pick& pick);

// The spool and the number of damages of one trial, chosen by `pick`
// before the damages' own choices: the kind (one of kSpoolKinds), the page
// size (4096, SQLite's default, half the time; else one of 512 to 65,536),
// whether an older release shared it, then one to four damages.
struct TrialChoice {
    SpoolShape shape;
    std::size_t damages = 1;
};
TrialChoice choose_trial(const Pick& pick);

// The oracles.
enum class Oracle {
    Body,  // a message shown (re-queued) whose sender, text, time or mark differs from what was
           // sent
    PassMissing,  // Pass while a waiting message of the undamaged spool is missing
    Redelivered,  // a message delivered or deleted in the undamaged spool waits again, unnamed
    Lost,   // a waiting message that SQLite reads, or whose pages are intact, did not come back
    Crash,  // the repair crashed or did not end
    Stuck,  // after the repair a send is not stored waiting, or takes an id the files still show
    Unseen,  // the schema SQLite reads differs, and `doctor --fix` reported nothing
};
const char* oracle_name(Oracle oracle);

struct Breach {
    Oracle oracle = Oracle::Body;
    int64_t id = 0;
    std::string why;
};

// What a repair left behind.
struct Repaired {
    std::string crashed;                 // not empty: how the repair failed to end
    bool pass = false;                   // it said Pass (or found nothing to repair)
    bool reported = true;                // it printed a row (`doctor --fix` may find nothing)
    std::function<bool(int64_t)> names;  // whether its report names an id
    // The first id its report says the fresh spool may give again (its
    // sqlite_sequence taken for damage), if any.
    std::optional<int64_t> ids_again_from;
    // The repair sets the fresh spool's sequence above every id the damaged
    // files show (`doctor --fix` does; the read-out alone does not).
    bool raises_sequence = false;
    std::string refused;                 // not empty: the program refuses the spool afterwards
    SeenById fresh;                      // every row of the perch's spool afterwards
    // A message sent into the perch after the repair: why it was not
    // stored waiting (empty when it was), and the id it took.
    std::string later_send;
    int64_t later_id = 0;
};

// The ids that the texts of a report name: every list of id runs ("3-5,
// 9") after "message(s) " or "id(s) ", and every run of the file a row
// names for a long list ("listed in <file> (N ids)", a line per set: its
// name, a colon, its runs). Anything else, "…" among it, names nothing.
std::function<bool(int64_t)> ids_named_in(const std::vector<std::string>& texts);

// The perch's spool after a repair (Repaired's `refused`, `fresh`,
// `later_send` and `later_id`): read by the program and by SQLite (ids up
// to `top` and a walk, copied into `dir`), then a message sent into it.
void read_repaired(Repaired& got, const std::string& perch, const std::filesystem::path& rookery,
                   const std::filesystem::path& dir, int64_t top);

// Judges a repair of the damaged spool. `damaged`: SQLite on the damaged
// file with its log; `damaged_file`: on the damaged file alone;
// `damaged_schema`: sqlite_schema_words of the damaged files.
//
//   Body: every waiting row of the fresh spool is a message sent with that
//     id, its sender, text, creation time, lifetime and deferred mark as
//     sent; or, for a row without a checksum (an older release's) whose
//     own cell or overflow pages the damage touched, as its own place in
//     the damaged files holds it: the newest state with those pages as the
//     damaged file, or the file with its log's frames, holds them; for a
//     deleted one, the file without its log with those pages as damaged.
//     Nothing in the files tells such a text from the one sent.
//   PassMissing: with Pass, every message waiting in the undamaged spool
//     waits in the fresh one, also one whose mark the damage itself set.
//   Redelivered: no message delivered or deleted in the undamaged spool
//     waits in the fresh one unless the report names it.
//   Lost: every message waiting in the undamaged spool comes back when
//     SQLite reads it, whole and as sent, from the damaged files, or when
//     the damage left every page of its cell and overflow chain alone (for
//     a row without a checksum, also the table's pages above it, page 1
//     and the log); and the program reads the perch's spool afterwards.
//   Stuck: a message sent after the repair is stored waiting; where the
//     repair raises the sequence, under an id above every id that SQLite
//     reads from the damaged files or whose pages the damage left alone,
//     unless the report says ids from one at or below it may be given
//     again.
//   Unseen: when the schema SQLite reads from the damaged files differs
//     from the undamaged one, the repair reported it.
//
// Under the documented limit only Body and Crash are judged.
std::vector<Breach> judge_repair(const Undamaged& undamaged, const Damage& damage,
                                 const SeenById& damaged, const SeenById& damaged_file,
                                 const std::string& damaged_schema, const Repaired& repaired);

}  // namespace rook::test
