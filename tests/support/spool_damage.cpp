/*
 * Builds message spools with known contents, damages copies of their bytes and judges what a
 * repair brings back. SpoolMaker sends, delivers and deletes through the program's own calls and
 * some plain SQL, and its finish() pairs the files' bytes with what each id must hold.
 * look_undamaged works out which pages hold each row, and damage_spool changes a copy of the bytes
 * and notes the pages it touched. After a repair, read_repaired collects what the spool now shows,
 * and judge_repair compares these pieces into a list of breaches. Choices come from a caller's
 * pick function, so the same bytes and the same picks give the same damage.
 */
#include "support/spool_damage.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <utility>

#include "common/records/time.h"
#include "common/spool/recovery/repair.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"

namespace rook::test {

namespace fs = std::filesystem;

// Named, not anonymous: the test files are compiled in batches, and
// file-local names of other files may meet these.
namespace spool_damage_detail {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put_file(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Numbers in SQLite's files are big-endian. A read past the end gives 0 instead of failing, since
// the offsets used here can come out of damaged bytes.
uint32_t get32(const std::string& b, std::size_t at) {
    if (at + 4 > b.size()) return 0;
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

// The bytes 0x10 0x00 give 4096. Past the end it gives 0, as get32 does.
uint32_t get16(const std::string& b, std::size_t at) {
    if (at + 2 > b.size()) return 0;
    return (uint32_t(uint8_t(b[at])) << 8) | uint32_t(uint8_t(b[at + 1]));
}

uint32_t db_page_size(const std::string& db) {
    const uint32_t size = get16(db, 16);
    // 65536 does not fit into the header's two bytes, so the format stores it as 1. A file too
    // short to hold the field gives 0, which callers turn away as smaller than 512.
    return size == 1 ? 65536 : size;
}

// A SQLite varint at `at` (moved past it).
uint64_t varint(const std::string& b, std::size_t& at) {
    // Each byte adds 7 bits, highest first, and its top bit says that another follows: 0x81 0x00
    // gives 1, then 1 * 128 + 0 = 128.
    uint64_t v = 0;
    for (int i = 0; i < 9 && at < b.size(); ++i) {
        const auto c = static_cast<uint8_t>(b[at++]);
        // A ninth byte gives all of its 8 bits, which makes 8 * 7 + 8 = 64.
        if (i == 8) return (v << 8) | c;
        v = (v << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) return v;
    }
    // Reached when the bytes end inside the number; the bits read so far are returned.
    return v;
}

// One frame of a log whose salts are the log's.
struct LogFrame {
    std::size_t offset = 0;  // of its 24-byte header
    uint32_t page = 0;
    bool commits = false;
};

std::vector<LogFrame> frames_in_use(const std::string& wal) {
    std::vector<LogFrame> out;
    if (wal.size() < 32) return out;
    const uint32_t page = get32(wal, 8);
    // A log header with a page size out of SQLite's range counts as a log without frames, as the
    // step of the walk depends on that size.
    if (page < 512 || page > 65536) return out;
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        // A frame with other salts was left by an earlier use of the log. It is passed over, and
        // the walk goes on with the next one.
        if (wal.compare(at + 8, 8, wal, 16, 8) != 0) continue;
        out.push_back({at, get32(wal, at), get32(wal, at + 4) != 0});
    }
    return out;
}

void remove_spool_files(const fs::path& file) {
    std::error_code ec;
    // The side files go too: SQLite would take a log left beside a new database for that
    // database's own.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = file;
        p += suffix;
        fs::remove(p, ec);
    }
}

// One row of a SELECT of (id,) delivered, from_id, body, created_at,
// ttl_seconds, deferred, checksum from column `first` on.
SeenRow seen_row(sqlite3_stmt* st, int first) {
    SeenRow row;
    row.state = sqlite3_column_int64(st, first) != 0 ? Seen::Delivered : Seen::Waiting;
    // SQLite stores a type with each value, whatever the column declares, so damaged bytes can
    // turn a number into a text. The checksum may also be NULL, as in a row from an older release.
    row.typed = sqlite3_column_type(st, first) == SQLITE_INTEGER &&
                sqlite3_column_type(st, first + 1) == SQLITE_TEXT &&
                sqlite3_column_type(st, first + 2) == SQLITE_TEXT &&
                sqlite3_column_type(st, first + 3) == SQLITE_INTEGER &&
                sqlite3_column_type(st, first + 4) == SQLITE_INTEGER &&
                sqlite3_column_type(st, first + 5) == SQLITE_INTEGER &&
                (sqlite3_column_type(st, first + 6) == SQLITE_INTEGER ||
                 sqlite3_column_type(st, first + 6) == SQLITE_NULL);
    // Taken as bytes with a length, so a NUL inside a text does not cut it short. SQLite gives a
    // null pointer for an empty value, which becomes an empty string.
    const auto text = [&](int col) {
        const auto* t = reinterpret_cast<const char*>(sqlite3_column_blob(st, col));
        return t == nullptr
                   ? std::string()
                   : std::string(t, static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    };
    row.from_id = text(first + 1);
    row.body = text(first + 2);
    row.created_at = sqlite3_column_int64(st, first + 3);
    row.ttl_seconds = sqlite3_column_int64(st, first + 4);
    row.deferred = sqlite3_column_int64(st, first + 5) != 0;
    // NULL leaves the checksum unset, which the judging treats differently from a stored one.
    if (sqlite3_column_type(st, first + 6) == SQLITE_INTEGER) {
        row.checksum = sqlite3_column_int64(st, first + 6);
    }
    return row;
}

// seen_row reads these by position, so a change of the order or the number here has to be made
// there too.
constexpr const char* kColumns =
    "delivered, from_id, body, created_at, ttl_seconds, deferred, checksum";

// Reads ids 1 to `top` each by itself from the database `file`; with
// `walk`, also every row a walk of the table reaches (until it fails).
SeenById read_spool_file(const fs::path& file, int64_t top, bool walk) {
    SeenById rows;
    // Ids start as Unreadable, and only a lookup that ends cleanly changes that. When the open,
    // the prepare or a step fails, the mark simply stays.
    for (int64_t id = 1; id <= top; ++id) rows[id].state = Seen::Unreadable;
    sqlite3* h = nullptr;
    // Without the create flag a missing file is an error and not a new, empty database. The handle
    // has to be closed even when the open failed.
    if (sqlite3_open_v2(file.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return rows;
    }
    // A copy: nothing of it needs to reach the disk.
    sqlite3_exec(h, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    const std::string by_id = std::string("SELECT ") + kColumns + " FROM messages WHERE id = ?1";
    if (sqlite3_prepare_v2(h, by_id.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        for (int64_t id = 1; id <= top; ++id) {
            // The reset also clears the error of the step before, so one damaged row does not end
            // the lookups of the ids behind it.
            sqlite3_reset(st);
            sqlite3_bind_int64(st, 1, id);
            const int rc = sqlite3_step(st);
            // No row and no error: the table was searched and does not hold the id. Other results
            // leave the id Unreadable.
            if (rc == SQLITE_DONE) {
                rows[id].state = Seen::Absent;
            } else if (rc == SQLITE_ROW) {
                rows[id] = seen_row(st, 0);
            }
        }
    }
    sqlite3_finalize(st);
    st = nullptr;
    const std::string all = std::string("SELECT id, ") + kColumns + " FROM messages";
    // With `top` 0 the map starts empty and the walk alone fills it, which is how finish() reads a
    // new spool.
    if (walk && sqlite3_prepare_v2(h, all.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            const int64_t id = sqlite3_column_int64(st, 0);
            auto at = rows.find(id);
            // The walk fills in ids the lookup could not read or was not asked for. An id that the
            // lookup found absent stays absent even when the walk meets it.
            if (at == rows.end() || at->second.state == Seen::Unreadable) {
                rows[id] = seen_row(st, 1);
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return rows;
}

// The creation time is compared with a range, which finish() narrows to the stored second for rows
// still in the spool. A deleted message has no checksum on record, so its row's checksum is left
// out.
bool same_as_sent(const SeenRow& row, const SentMessage& sent) {
    return row.typed && row.from_id == sent.from_id && row.body == sent.body &&
           row.deferred == sent.deferred && row.ttl_seconds == sent.ttl_seconds &&
           row.created_at >= sent.created_min && row.created_at <= sent.created_max &&
           (sent.fate == Fate::Deleted || row.checksum == sent.checksum);
}

// How a row differs from what was sent, in words.
std::string difference(const SeenRow& row, const SentMessage& sent) {
    // Meant for a row that same_as_sent turned down: the checks go one by one, and when none of
    // them applies the creation time is what is left.
    if (!row.typed) return "a column of another type than the table stores";
    if (row.body != sent.body) {
        // The position of the first different byte and the number of NULs help to tell a zeroed
        // overflow page from a flipped bit.
        std::size_t at = 0;
        while (at < row.body.size() && at < sent.body.size() && row.body[at] == sent.body[at]) ++at;
        const std::size_t zeros =
            static_cast<std::size_t>(std::count(row.body.begin(), row.body.end(), '\0'));
        return "a text of " + std::to_string(row.body.size()) + " bytes (" + std::to_string(zeros) +
               " of them NUL) for the " + std::to_string(sent.body.size()) +
               " sent, the first difference at byte " + std::to_string(at);
    }
    if (row.from_id != sent.from_id)
        return "sender '" + row.from_id + "' for '" + sent.from_id + "'";
    if (row.deferred != sent.deferred) return "another deferred mark";
    if (row.ttl_seconds != sent.ttl_seconds) return "another lifetime";
    if (sent.fate != Fate::Deleted && row.checksum != sent.checksum) {
        return "another stored checksum";
    }
    return "creation time " + std::to_string(row.created_at) + " outside " +
           std::to_string(sent.created_min) + "-" + std::to_string(sent.created_max);
}

// Whether two readings of a row hold the same values, its mark aside (the
// second one read).
bool same_values(const SeenRow& a, const SeenRow& b) {
    // Only the state of `b` is looked at, so that a row that could not be read never matches. The
    // states themselves may differ, because a repair can bring back a delivered row as waiting.
    return (b.state == Seen::Waiting || b.state == Seen::Delivered) && a.typed == b.typed &&
           a.from_id == b.from_id && a.body == b.body && a.created_at == b.created_at &&
           a.ttl_seconds == b.ttl_seconds && a.deferred == b.deferred && a.checksum == b.checksum;
}

// Row `id` as SQLite reads it from the database image `image` (no log) in
// memory; Unreadable when it cannot. Where the lookup by id finds no row, a
// walk of the table in its order reads it where its leaf holds it: a damaged
// key of another cell on that leaf (a flipped cell pointer, say) misleads
// the lookup's search among the leaf's cells, not the walk. The walk's
// reading counts only when it reads the id once, to the table's end.
SeenRow read_row_in_image(std::string image, int64_t id) {
    SeenRow row;
    row.state = Seen::Unreadable;
    // The first 100 bytes are the database header; anything shorter cannot be a database image.
    if (image.size() < 100) return row;
    image[18] = image[19] = 1;  // read as a file without a log: memory has none
    sqlite3* h = nullptr;
    if (sqlite3_open(":memory:", &h) != SQLITE_OK) {
        sqlite3_close(h);
        return row;
    }
    // SQLite frees this buffer itself because of the FREEONCLOSE flag, also when the deserialize
    // call fails. It therefore has to come from SQLite's allocator and must not be freed here.
    auto* copy = static_cast<unsigned char*>(sqlite3_malloc64(image.size()));
    if (copy != nullptr) {
        std::copy(image.begin(), image.end(), copy);
        const auto size = static_cast<sqlite3_int64>(image.size());
        if (sqlite3_deserialize(h, "main", copy, size, size, SQLITE_DESERIALIZE_FREEONCLOSE) ==
            SQLITE_OK) {
            sqlite3_stmt* st = nullptr;
            const std::string by_id =
                std::string("SELECT ") + kColumns + " FROM messages WHERE id = ?1";
            if (sqlite3_prepare_v2(h, by_id.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                sqlite3_bind_int64(st, 1, id);
                const int rc = sqlite3_step(st);
                // A row or a clean end of the search sets the state; an error leaves the row
                // Unreadable, and the walk below gets its turn.
                if (rc == SQLITE_ROW) row = seen_row(st, 0);
                if (rc == SQLITE_DONE) row.state = Seen::Absent;
            }
            // Finalized before the next prepare reuses the variable; a statement left open would
            // also keep the handle from closing.
            sqlite3_finalize(st);
            st = nullptr;
            const std::string all = std::string("SELECT id, ") + kColumns + " FROM messages";
            if (row.state != Seen::Waiting && row.state != Seen::Delivered &&
                sqlite3_prepare_v2(h, all.c_str(), -1, &st, nullptr) == SQLITE_OK) {
                SeenRow walked;
                int found = 0;
                int rc = SQLITE_ROW;
                while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                    // Keeps the first row with this id and goes on counting, so that a second one
                    // is noticed.
                    if (sqlite3_column_int64(st, 0) == id && ++found == 1) walked = seen_row(st, 1);
                }
                // Only a walk to the end that reads the id once: a second
                // cell of it (a key flipped into it) would leave open which
                // one is the row.
                if (rc == SQLITE_DONE && found == 1) row = walked;
            }
            sqlite3_finalize(st);
        }
    }
    sqlite3_close(h);
    return row;
}

// Row `id` as its own place in the damaged files holds it: the undamaged
// newest state `image` with its pages `pages` (its cell's and its overflow
// chain's) as the damaged file holds them (zeros past its end), or, with
// `with_log`, as the last frame of the damaged log that writes each holds it.
SeenRow read_in_own_place(const std::string& image, const SpoolBytes& damaged,
                          const std::vector<uint32_t>& pages, bool with_log, int64_t id) {
    const uint32_t size = db_page_size(image);
    SeenRow unreadable;
    unreadable.state = Seen::Unreadable;
    // An image without a usable page size or without one whole page has no place to put the
    // damaged pages into.
    if (size < 512 || image.size() < size) return unreadable;
    std::string placed = image;
    // A log whose page size differs from the image's is left out, since its frames would not line
    // up with the pages.
    const auto frames = with_log && get32(damaged.wal, 8) == size ? frames_in_use(damaged.wal)
                                                                  : std::vector<LogFrame>{};
    for (uint32_t p : pages) {
        const std::size_t at = std::size_t{p - 1} * size;
        // Pages outside the image are left out. Page p starts at (p - 1) * size, so page 3 of 4096
        // bytes starts at byte 8192.
        if (p == 0 || at + size > placed.size()) continue;
        std::string version = at < damaged.db.size() ? damaged.db.substr(at, size) : "";
        for (const LogFrame& frame : frames) {
            // No stop at the first match: the frames come in file order, so the last one that
            // writes the page wins.
            if (frame.page == p) version = damaged.wal.substr(frame.offset + 24, size);
        }
        // A page that the damaged file holds only in part, or not at all, is filled up with zeros
        // to its full size.
        version.resize(size, '\0');
        placed.replace(at, size, version);
    }
    return read_row_in_image(std::move(placed), id);
}

const SeenRow& seen(const SeenById& rows, int64_t id) {
    // One shared default row answers for ids that are not in the map. Being static, it can be
    // returned by reference like the rows of the map.
    static const SeenRow absent;
    auto at = rows.find(id);
    return at == rows.end() ? absent : at->second;
}

}  // namespace spool_damage_detail

void write_spool_bytes(const fs::path& file, const SpoolBytes& bytes) {
    fs::create_directories(file.parent_path());
    // Old files go first: with an empty new log none is written below, and a log from before would
    // then be read as part of this spool.
    spool_damage_detail::remove_spool_files(file);
    spool_damage_detail::put_file(file, bytes.db);
    // An empty log means no log file at all, which is how the database file is read alone.
    if (!bytes.wal.empty()) {
        fs::path wal = file;
        wal += "-wal";
        spool_damage_detail::put_file(wal, bytes.wal);
    }
}

// --- Making spools ---------------------------------------------------------

MadeAlike::MadeAlike() {
    // The two things that would differ from run to run are pinned: the clock goes into the
    // creation times, and SQLite's random numbers go into the salts of the log.
    fix_clock(kMadeAt);
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, kMadeSeed, static_cast<sqlite3*>(nullptr));
}

MadeAlike::~MadeAlike() {
    fix_clock(std::nullopt);
    // Seed 0: SQLite seeds itself from the system again.
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 0, static_cast<sqlite3*>(nullptr));
}

// The same time and seed as MadeAlike sets, as environment variables for another process that
// writes to the spool.
std::map<std::string, std::optional<std::string>> made_alike_env() {
    return {{"ROOK_TEST_FIXED_NOW", std::to_string(kMadeAt)},
            {"ROOK_TEST_SQLITE_SEED", std::to_string(kMadeSeed)}};
}

// The start time serves sent_elsewhere as the earliest creation time a message from another
// process can have.
SpoolMaker::SpoolMaker(fs::path rookery, std::string perch)
    : rookery_(std::move(rookery)),
      perch_(std::move(perch)),
      started_(now_secs()) {}

SpoolMaker::~SpoolMaker() {
    if (reader_ != nullptr) sqlite3_close(reader_);
}

fs::path SpoolMaker::db() const {
    return rookery_ / perch_ / "spool.db";
}

void SpoolMaker::note(const std::string& problem) {
    // The first problem is kept, as later ones often follow from it. The methods here go on or
    // return quietly, and finish() hands the problem out in place of a spool.
    if (problem_.empty()) problem_ = problem;
}

// Records are found by text, so each text may be sent only once; of two equal ones the first would
// answer.
SpoolMaker::Record* SpoolMaker::find(const std::string& body) {
    for (auto& r : records_) {
        if (r.message.body == body) return &r;
    }
    note("no message was sent with the text '" + body.substr(0, 40) + "'");
    return nullptr;
}

int64_t SpoolMaker::id_of(const std::string& body) {
    auto conn = sql::Connection::open_existing(db());
    if (!conn) {
        note(conn.error());
        return 0;
    }
    // The newest row comes first, and only that one is read.
    auto st = conn.value().prepare("SELECT id FROM messages WHERE body = ?1 ORDER BY id DESC");
    if (!st || !st.value().bind_text(1, body)) {
        note("cannot look up a message's id");
        return 0;
    }
    auto step = st.value().step();
    if (!step || step.value() != sql::Step::Row) {
        note("no row holds '" + body.substr(0, 40) + "'");
        // 0 stands for no id. The problem is noted, so finish() will refuse the spool whatever the
        // caller does with the 0.
        return 0;
    }
    return st.value().column_int(0);
}

void SpoolMaker::send(const std::string& from, const std::string& body, bool deferred) {
    // With older sends switched on, the sends numbered 3, 6, 9 and so on take the older way. The
    // counter does not move while they are off.
    if (older_sends_ && ++sends_ % 3 == 0) {
        // The older release's insert: its own columns, no checksum.
        auto conn = sql::Connection::open_existing(db());
        if (!conn) return note(conn.error());
        const int64_t created = now_secs();
        auto st = conn.value().prepare(
            "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
            "VALUES (?1, ?2, ?3, 0, ?4)");
        if (!st || !st.value().bind_text(1, from) || !st.value().bind_text(2, body) ||
            !st.value().bind_int(3, created) || !st.value().bind_int(4, deferred ? 1 : 0) ||
            !st.value().run()) {
            return note("an older release's row could not be stored");
        }
        // Time and id are known exactly here, so both ends of the time range are the same and
        // finish() also checks the id.
        records_.push_back({{from, body, deferred, 0, created, created, Fate::Waiting, {}},
                            conn.value().last_insert_id(),
                            false});
        return;
    }
    // The program sets the creation time itself, so the clock before and after the send bounds it.
    // The id is left unset and found by text later.
    const int64_t before = now_secs();
    auto sent = deferred ? spool_message_deferred(perch_, from, body, rookery_)
                         : spool_message(perch_, from, body, rookery_);
    if (!sent) note("a send failed: " + sent.error());
    records_.push_back(
        {{from, body, deferred, 0, before, now_secs(), Fate::Waiting, {}},
         {},
         false});
}

void SpoolMaker::sent_elsewhere(const std::string& from, const std::string& body, bool deferred) {
    // An upper time of 0 means open, and finish() puts its own time there. The last flag lets the
    // spool decide whether the message is waiting or delivered.
    records_.push_back({{from, body, deferred, 0, started_, 0, Fate::Waiting, {}}, {}, true});
}

void SpoolMaker::handed_over_elsewhere() {
    for (auto& r : records_) {
        // Another process may have delivered some of these, and which ones is not known here, so
        // finish() takes the state of each from its row.
        if (r.message.fate == Fate::Waiting) r.fate_from_spool = true;
    }
}

void SpoolMaker::deliver_all() {
    if (auto drained = drain_all(perch_, rookery_); !drained) note(drained.error());
    for (auto& r : records_) {
        if (r.message.fate == Fate::Waiting) {
            r.message.fate = Fate::Delivered;
            // After everything was drained the outcome is known again, also for messages whose
            // state was left to the spool.
            r.fate_from_spool = false;
        }
    }
}

void SpoolMaker::deliver(const std::vector<std::string>& bodies) {
    // Looked up as a reader of the program does, purging expired rows first.
    auto waiting = peek_all(perch_, rookery_);
    if (!waiting) return note(waiting.error());
    std::vector<int64_t> ids;
    for (const auto& body : bodies) {
        Record* r = find(body);
        // The search runs over the waiting rows only, so a text that was already delivered ends as
        // a noted problem.
        auto at = std::find_if(waiting.value().begin(), waiting.value().end(),
                               [&](const SpoolRow& row) { return row.body == body; });
        if (r == nullptr || at == waiting.value().end()) {
            note("no waiting row holds '" + body.substr(0, 40) + "'");
            continue;
        }
        // The ids are gathered first and marked in one call.
        ids.push_back(at->id);
        r->message.fate = Fate::Delivered;
    }
    if (auto marked = mark_delivered(perch_, ids, rookery_); !marked) note(marked.error());
}

void SpoolMaker::expired(const std::string& from, const std::string& body) {
    auto conn = sql::Connection::open(db());
    if (!conn) {
        note(conn.error());
        return;
    }
    // Created 3600 seconds ago with a lifetime of 60, the row ran out 3540 seconds ago when it is
    // stored.
    const int64_t created = now_secs() - 3600;
    auto st = conn.value().prepare(
        "INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES (?1, ?2, ?3, 60)");
    if (!st || !st.value().bind_text(1, from) || !st.value().bind_text(2, body) ||
        !st.value().bind_int(3, created) || !st.value().run()) {
        note("the expiring row could not be stored");
        return;
    }
    // Recorded as deleted although the row is still there: a later deliver() has it purged through
    // peek_all. Without such a read finish() would find the row and report an error.
    records_.push_back({{from, body, false, 60, created, created, Fate::Deleted, {}},
                        conn.value().last_insert_id(),
                        false});
}

void SpoolMaker::listen() {
    auto kept = KeptSpool::open(perch_, rookery_);
    if (!kept) {
        note(kept.error());
        return;
    }
    // Kept until finish(). pushed, listener_marks and withdrawn work through it, so they have to
    // come after this call.
    kept_ = std::make_unique<KeptSpool>(std::move(kept).value());
}

void SpoolMaker::pushed(const std::string& from, const std::string& body) {
    if (!kept_) return note("no listener");
    const int64_t before = now_secs();
    auto id = kept_->insert(from, body);
    if (!id) return note(id.error());
    // The listener's insert returns the id, so unlike a plain send the record holds it from the
    // start.
    records_.push_back(
        {{from, body, false, 0, before, now_secs(), Fate::Waiting, {}},
         id.value(),
         false});
}

void SpoolMaker::listener_marks(const std::vector<std::string>& bodies) {
    if (!kept_) return note("no listener");
    std::vector<int64_t> ids;
    for (const auto& body : bodies) {
        if (Record* r = find(body)) {
            // A message that came by a plain send has no id on record yet and is looked up by its
            // text.
            ids.push_back(r->id ? *r->id : id_of(body));
            r->message.fate = Fate::Delivered;
        }
    }
    if (auto marked = kept_->mark(ids); !marked) note(marked.error());
}

void SpoolMaker::withdrawn(const std::string& body) {
    if (!kept_) return note("no listener");
    Record* r = find(body);
    if (r == nullptr) return;
    // The id has to be found before the row is removed, because the lookup goes through the row's
    // text.
    const int64_t id = r->id ? *r->id : id_of(body);
    if (auto removed = kept_->remove(id); !removed) return note(removed.error());
    // finish() cannot accept a deleted message without an id, since no row is left to find it by.
    r->id = id;
    r->message.fate = Fate::Deleted;
}

// Has to come before the first send: the page size is chosen when the database is created, and
// later connections take it from the file.
void SpoolMaker::page_size(uint32_t page_size) {
    fs::create_directories(db().parent_path());
    auto conn = sql::Connection::create_with_page_size(db(), page_size);
    if (!conn) return note(conn.error());
    if (auto prepared = prepare_spool(conn.value()); !prepared) note(prepared.error());
}

void SpoolMaker::as_older_release() {
    auto conn = sql::Connection::open_existing(db());
    if (!conn) return note(conn.error());
    // The records need no change for this, as finish() takes each checksum from the row it reads
    // back.
    if (auto r = conn.value().exec("UPDATE messages SET checksum = NULL"); !r) note(r.error());
    conn.value().truncate_wal();
}

void SpoolMaker::older_release_sends() {
    older_sends_ = true;
}

void SpoolMaker::delete_loosely() {
    auto conn = sql::Connection::open_existing(db());
    if (!conn) return note(conn.error());
    // With secure_delete off SQLite does not write zeros over deleted content, so texts of deleted
    // rows can stay in freed bytes, where a repair may come across them.
    if (auto off = conn.value().exec("PRAGMA secure_delete=OFF"); !off) return note(off.error());
    int n = 0;
    for (auto& r : records_) {
        // Takes every fifth of the messages that are still there and whose state is known. The
        // counter comes last in the condition, so skipped records do not count.
        if (r.message.fate == Fate::Deleted || r.fate_from_spool || ++n % 5 != 0) continue;
        const int64_t id = r.id ? *r.id : id_of(r.message.body);
        auto st = conn.value().prepare("DELETE FROM messages WHERE id = ?1");
        if (!st || !st.value().bind_int(1, id) || !st.value().run()) {
            return note("a row could not be deleted");
        }
        r.id = id;
        r.message.fate = Fate::Deleted;
    }
}

void SpoolMaker::hold_log() {
    // This connection stays open until finish() or the destructor closes it, because its open
    // transaction is what holds the log.
    if (sqlite3_open_v2(db().c_str(), &reader_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        return note("the reader could not open the spool");
    }
    // Closing the last connection would normally copy the log into the file and delete it. This
    // setting and the persistent log below prevent both for this connection.
    sqlite3_db_config(reader_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    int persist = 1;
    sqlite3_file_control(reader_, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_stmt* st = nullptr;
    // BEGIN alone takes no snapshot; the first step of a read does. From then on a checkpoint
    // cannot go past the snapshot, so later changes stay in the log.
    if (sqlite3_exec(reader_, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(reader_, "SELECT count(*) FROM messages", -1, &st, nullptr) !=
            SQLITE_OK ||
        sqlite3_step(st) != SQLITE_ROW) {
        note("the reader could not take its snapshot");
    }
    // Finalizing ends the query but not the transaction, which lasts until the connection is
    // closed.
    sqlite3_finalize(st);
}

std::optional<MadeSpool> SpoolMaker::finish(const std::string& name, std::string& error) {
    MadeSpool made;
    made.name = name;
    // The files are read while the listener and the held reader are still open, since closing them
    // could move the log into the file and change both.
    made.bytes.db = spool_damage_detail::file_bytes(db());
    fs::path wal = db();
    wal += "-wal";
    if (fs::exists(wal)) made.bytes.wal = spool_damage_detail::file_bytes(wal);
    kept_.reset();
    if (reader_ != nullptr) {
        sqlite3_close(reader_);
        reader_ = nullptr;
    }
    // Tested after the connections are closed, so they are released on the failing path too.
    if (!problem_.empty()) {
        error = problem_;
        return std::nullopt;
    }
    const int64_t finished = now_secs();
    // What SQLite reads back, by text (every text sent is unique).
    const fs::path copy = rookery_ / (perch_ + "-made") / "spool.db";
    // SQLite reads a copy, so the bytes in the result stay exactly as they were taken.
    write_spool_bytes(copy, made.bytes);
    std::map<std::string, std::pair<int64_t, SeenRow>> by_body;
    {
        // With no ids to look up, the walk of the table finds the rows whatever their ids are.
        SeenById rows = spool_damage_detail::read_spool_file(copy, 0, true);
        for (auto& [id, row] : rows) by_body.emplace(row.body, std::make_pair(id, row));
    }
    spool_damage_detail::remove_spool_files(copy);
    for (auto& r : records_) {
        SentMessage m = r.message;
        auto at = by_body.find(m.body);
        if (m.fate == Fate::Deleted) {
            // A deleted message must have left no row and must have its id on record, as that id
            // is its key in the result.
            if (at != by_body.end() || !r.id) {
                error = "a deleted message is still in the spool: '" + m.body.substr(0, 40) + "'";
                return std::nullopt;
            }
            if (m.created_max == 0) m.created_max = finished;
            made.sent[*r.id] = m;
            continue;
        }
        if (at == by_body.end()) {
            error = "a message is missing from the spool: '" + m.body.substr(0, 40) + "'";
            return std::nullopt;
        }
        const auto& [id, row] = at->second;
        if (m.created_max == 0) m.created_max = finished;
        const Fate fate = row.state == Seen::Delivered ? Fate::Delivered : Fate::Waiting;
        // The row's state has to agree with what was done, except where another process may have
        // changed it.
        if (!r.fate_from_spool && fate != m.fate) {
            error = "a message is " + std::string(fate == Fate::Waiting ? "waiting" : "delivered") +
                    " against what was done: '" + m.body.substr(0, 40) + "'";
            return std::nullopt;
        }
        m.fate = fate;
        if (row.created_at < m.created_min || row.created_at > m.created_max) {
            error = "a message's creation time is off: '" + m.body.substr(0, 40) + "'";
            return std::nullopt;
        }
        // From here on the exact second is known, so later comparisons accept no other creation
        // time.
        m.created_min = m.created_max = row.created_at;
        m.checksum = row.checksum;
        // The checksum and the time were just taken from the row and agree by themselves. What
        // this tests is the sender, the text, the marks, the lifetime, the column types and the
        // id.
        if (!spool_damage_detail::same_as_sent(row, m) || (r.id && *r.id != id)) {
            error =
                "a message is stored otherwise than it was sent: '" + m.body.substr(0, 40) + "'";
            return std::nullopt;
        }
        made.sent[id] = m;
    }
    return made;
}

const char* spool_kind_name(SpoolKind kind) {
    switch (kind) {
        case SpoolKind::Short:
            return "short";
        case SpoolKind::Listener:
            return "listener";
        case SpoolKind::HeldLog:
            return "held-log";
        case SpoolKind::Older:
            return "older";
    }
    return "?";
}

// The common page size is left out: a plain short spool is named short, and a listener spool of
// 1024-byte pages with older sends is named listener-p1024-older.
std::string spool_shape_name(const SpoolShape& shape) {
    std::string name = spool_kind_name(shape.kind);
    if (shape.page_size != 4096) name += "-p" + std::to_string(shape.page_size);
    if (shape.older) name += "-older";
    return name;
}

void fill_spool(const SpoolShape& shape, SpoolMaker& m,
                const std::function<void(SpoolMaker&)>& elsewhere) {
    // SQLite's default page size is the program's: a spool of it is made
    // as the program makes one.
    if (shape.page_size != 4096) m.page_size(shape.page_size);
    // Switched on before the first send, so that the counting of every third send covers the whole
    // spool.
    if (shape.older) m.older_release_sends();
    const auto text = [](const std::string& head, std::size_t size, char fill) {
        // The size is that of the filling alone: the head six with 6000 bytes gives a text of 3 +
        // 1 + 6000 = 6004 bytes. A deliver or mark call has to build the very same text again.
        return head + " " + std::string(size, fill);
    };
    // Lets a caller add messages from another process in the middle of the filling, after the
    // first messages were delivered and before the rest are sent.
    const auto others = [&] {
        if (elsewhere) elsewhere(m);
    };
    switch (shape.kind) {
        case SpoolKind::Short: {
            // At 4096-byte pages a text of this size runs over a long chain of overflow pages,
            // which gives the damage more pages of one row to hit.
            m.send("alice", text("big", 60000, 'b'));
            for (int i = 1; i <= 30; ++i)
                m.send("alice", text("old " + std::to_string(i), 900, 'o'));
            m.deliver_all();
            m.send("carol", text("six", 6000, 'c'));
            for (int i = 1; i <= 5; ++i)
                m.send(i % 2 == 0 ? "" : "alice", "mid " + std::to_string(i));
            m.send("alice", "deferred 1", true);
            // The deliver call further down reads the waiting rows and so purges this one.
            m.expired("dave", "expired 1");
            others();
            std::vector<std::string> taken;
            for (int i = 1; i <= 12; ++i) {
                m.send("alice", text("later " + std::to_string(i), 300, 'l'));
                // Takes the third, sixth, ninth and twelfth message, so that delivered rows lie
                // between waiting ones.
                if (i % 3 == 0) taken.push_back(text("later " + std::to_string(i), 300, 'l'));
            }
            m.deliver(taken);
            m.send("erin", text("six late", 6000, 'e'));
            for (int i = 1; i <= 3; ++i) m.send("alice", "new " + std::to_string(i));
            break;
        }
        case SpoolKind::Listener: {
            for (int i = 1; i <= 20; ++i)
                m.send("alice", text("old " + std::to_string(i), 700, 'o'));
            m.deliver_all();
            // Sent before the listener opens, so marking it later takes the way through the lookup
            // by text.
            m.send("bob", "before the listener");
            m.send("bob", "deferred before", true);
            others();
            m.listen();
            std::vector<std::string> bodies;
            for (int i = 1; i <= 24; ++i) {
                // Two texts are large, at 6000 and 60000 bytes. The others get between 200 (number
                // 13) and 200 + 97 * 12 = 1364 (number 12), so the cells differ in size.
                const std::size_t size = i == 5 ? 6000 : i == 10 ? 60000 : 200 + 97 * (i % 13);
                bodies.push_back(text("pushed " + std::to_string(i), size, char('a' + i % 26)));
                m.pushed(i % 4 == 0 ? "" : "carol", bodies.back());
                // `bodies` counts from 0: at i = 4 the entries 2 and 3 are the messages pushed 3
                // and pushed 4.
                if (i % 4 == 0) m.listener_marks({bodies[i - 2], bodies[i - 1]});
                // At i = 9 this withdraws pushed 6 and at i = 17 pushed 14. Neither is among the
                // marked ones, so both are still waiting when they are removed.
                if (i == 9 || i == 17) m.withdrawn(bodies[i - 4]);
            }
            m.listener_marks({"before the listener"});
            for (int i = 1; i <= 3; ++i) m.pushed("dave", "last " + std::to_string(i));
            break;
        }
        case SpoolKind::HeldLog: {
            for (int i = 1; i <= 25; ++i)
                m.send("alice", text("old " + std::to_string(i), 800, 'o'));
            m.deliver_all();
            others();
            m.send("alice", "waiting in the file");
            // What is sent or marked from here on stays in the log, because the reader's snapshot
            // stops a checkpoint before it.
            m.hold_log();
            m.send("carol", text("six", 6000, 'c'));
            for (int i = 1; i <= 6; ++i) {
                m.send("alice", text("after " + std::to_string(i), 1500, 'a'));
            }
            // The texts have to match the ones sent above in head, size and filling.
            m.deliver({text("after 2", 1500, 'a'), text("after 5", 1500, 'a')});
            m.send("", "deferred held", true);
            m.expired("dave", "expired held");
            m.send("frank", text("big", 60000, 'g'));
            // Sent before the snapshot and marked after it: the mark is in the log alone, and the
            // file without the log does not show it.
            m.deliver({"waiting in the file"});
            for (int i = 1; i <= 4; ++i) m.send("alice", "tail " + std::to_string(i));
            break;
        }
        case SpoolKind::Older: {
            for (int i = 1; i <= 12; ++i)
                m.send("alice", text("old " + std::to_string(i), 500, 'o'));
            m.deliver_all();
            others();
            for (int i = 1; i <= 40; ++i) {
                // The texts grow from 190 to 1750 bytes, and every fifth message has an empty
                // sender.
                m.send(i % 5 == 0 ? "" : "alice",
                       text("kept " + std::to_string(i), 150 + 40 * i, 'k'));
            }
            // Done last, so that it takes the checksum from each row stored so far, whichever way
            // it was sent.
            m.as_older_release();
            break;
        }
    }
    // Comes after the sends above, which could otherwise write over the bytes the deleted rows
    // leave behind.
    if (shape.older) m.delete_loosely();
}

// --- Reading ---------------------------------------------------------------

SeenById sqlite_reads_by_id(const SpoolBytes& bytes, int64_t top, const fs::path& dir,
                            bool file_alone) {
    const fs::path copy = dir / "spool.db";
    // For the file alone an empty log is passed, and write_spool_bytes then leaves no log beside
    // the copy.
    write_spool_bytes(copy, file_alone ? SpoolBytes{bytes.db, ""} : bytes);
    SeenById rows = spool_damage_detail::read_spool_file(copy, top, false);
    spool_damage_detail::remove_spool_files(copy);
    return rows;
}

SeenById sqlite_reads_all(const fs::path& file, int64_t top, const fs::path& dir) {
    fs::path wal = file;
    wal += "-wal";
    // Read into memory and written elsewhere, because opening the spool itself could change its
    // log and its file.
    SpoolBytes bytes{spool_damage_detail::file_bytes(file),
                     fs::exists(wal) ? spool_damage_detail::file_bytes(wal) : std::string()};
    const fs::path copy = dir / "spool.db";
    write_spool_bytes(copy, bytes);
    // Looks up ids 1 to `top` and walks the table as well, so rows with higher ids are found too.
    SeenById rows = spool_damage_detail::read_spool_file(copy, top, true);
    spool_damage_detail::remove_spool_files(copy);
    return rows;
}

std::string sqlite_schema_words(const SpoolBytes& bytes, const fs::path& dir) {
    const fs::path copy = dir / "spool.db";
    write_spool_bytes(copy, bytes);
    std::string out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        // The order by name makes two readings comparable, wherever the entries lie in the schema
        // table.
        int rc = sqlite3_prepare_v2(h, "SELECT name, sql FROM sqlite_schema ORDER BY name", -1,
                                    &st, nullptr);
        if (rc == SQLITE_OK) {
            while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
                for (int col : {0, 1}) {
                    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
                    out += t == nullptr ? "" : t;
                    out += col == 0 ? ": " : "\n";
                }
            }
        }
        // A reading that fails anywhere gives an empty text and not a part of one, so it compares
        // as different from a schema that was read whole.
        if (rc != SQLITE_DONE) out.clear();
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    spool_damage_detail::remove_spool_files(copy);
    // SQL keywords and names ignore case. A flipped bit that only turns b (0x62) into B (0x42)
    // therefore does not count as a changed schema.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::map<int64_t, std::vector<uint32_t>> row_pages(const std::string& db, uint32_t root,
                                                   std::map<int64_t, std::vector<uint32_t>>* paths) {
    std::map<int64_t, std::vector<uint32_t>> rows;
    std::map<uint32_t, std::vector<uint32_t>> above;  // each page's interior pages, root first
    const uint32_t page = spool_damage_detail::db_page_size(db);
    if (page < 512 || db.size() < page) return rows;
    // Byte 20 of the header tells how many bytes at the end of each page are reserved; the sizes
    // of cells are worked out from what is left.
    const uint32_t usable = page - static_cast<uint8_t>(db[20]);
    const std::size_t count = db.size() / page;
    std::vector<uint32_t> todo = {root};
    // A page is visited once, so page links that lead back do not keep the walk going.
    std::set<uint32_t> seen_pages;
    while (!todo.empty()) {
        const uint32_t p = todo.back();
        todo.pop_back();
        // Also drops page 0 and numbers past the end of the file. A root of 0, from a schema that
        // could not be read, gives an empty result this way.
        if (p == 0 || p > count || !seen_pages.insert(p).second) continue;
        const std::size_t base = std::size_t{p - 1} * page;
        // Page 1 starts with the 100-byte file header, and its tree header comes after that.
        // Offsets of cells still count from the start of the page.
        const std::size_t head = base + (p == 1 ? 100 : 0);
        const auto type = static_cast<uint8_t>(db[head]);
        const uint32_t cells = spool_damage_detail::get16(db, head + 3);
        if (type == 0x05) {  // interior page of a table
            std::vector<uint32_t> path = above[p];
            path.push_back(p);
            for (uint32_t i = 0; i < cells; ++i) {
                // After the 12-byte header of an interior page come two-byte pointers to its
                // cells, and each cell begins with the number of a child page.
                todo.push_back(spool_damage_detail::get32(
                    db, base + spool_damage_detail::get16(db, head + 12 + 2 * i)));
                above.emplace(todo.back(), path);
            }
            // The last child has no cell; its number is in the page header.
            todo.push_back(spool_damage_detail::get32(db, head + 8));
            above.emplace(todo.back(), path);
        } else if (type == 0x0d) {  // leaf page of a table
            for (uint32_t i = 0; i < cells; ++i) {
                // A leaf's header has 8 bytes, then come the cell pointers. A cell holds the
                // payload size, the row id, the payload and, if that is too long, the number of an
                // overflow page.
                std::size_t at = base + spool_damage_detail::get16(db, head + 8 + 2 * i);
                const uint64_t payload = spool_damage_detail::varint(db, at);
                const auto id = static_cast<int64_t>(spool_damage_detail::varint(db, at));
                std::vector<uint32_t> pages = {p};
                // The largest payload a leaf keeps whole: 4096 - 35 = 4061 bytes with no reserved
                // bytes.
                const uint64_t most_local = usable - 35;
                if (payload > most_local) {
                    // How much of a longer payload stays on the leaf, by SQLite's rule. With 4096
                    // usable bytes `least` is 489; a payload of 6000 gives k = 489 + 5511 % 4092 =
                    // 1908, which fits, so the other 4092 bytes fill exactly one overflow page.
                    const uint64_t least = (uint64_t{usable} - 12) * 32 / 255 - 23;
                    const uint64_t k = least + (payload - least) % (usable - 4);
                    const uint64_t local = k <= most_local ? k : least;
                    // `at` is past the two varints by now, so the page number lies right behind
                    // the local part of the payload.
                    uint32_t next = spool_damage_detail::get32(db, at + local);
                    // Each overflow page begins with the number of the next, and 0 ends the chain.
                    // The size test stops a chain that runs in a circle.
                    while (next != 0 && next <= count && pages.size() <= count) {
                        pages.push_back(next);
                        next = spool_damage_detail::get32(db, std::size_t{next - 1} * page);
                    }
                }
                rows[id] = std::move(pages);
                // The interior pages above the leaf, root first; empty when the root itself is the
                // leaf.
                if (paths != nullptr) (*paths)[id] = above[p];
            }
        }
    }
    return rows;
}

Undamaged look_undamaged(const MadeSpool& made, const fs::path& dir) {
    Undamaged u;
    // Only a pointer is kept, so `made` has to outlive the result.
    u.made = &made;
    // Two ids past the highest one sent are looked up as well: with 40 as the highest, ids 1 to
    // 42.
    u.top = made.sent.empty() ? 0 : made.sent.rbegin()->first + 2;
    u.newest = sqlite_reads_by_id(made.bytes, u.top, dir / "newest");
    u.file_alone = sqlite_reads_by_id(made.bytes, u.top, dir / "file-alone", true);
    // The newest state in one file: the log copied into it.
    const fs::path copy = dir / "image" / "spool.db";
    write_spool_bytes(copy, made.bytes);
    uint32_t root = 0;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_exec(h, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
        // After this the file alone holds the newest state, and its pages can be followed without
        // regard to a log.
        sqlite3_exec(h, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(h, "SELECT rootpage FROM sqlite_schema WHERE name = 'messages'", -1,
                               &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            // Stays 0 when the schema cannot be read, and row_pages then finds no rows.
            root = static_cast<uint32_t>(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(h);
    // Read only after the connection is closed, when SQLite has finished writing the file.
    u.image = spool_damage_detail::file_bytes(copy);
    u.pages = row_pages(u.image, root, &u.tree);
    // The same root is used for the file without its log, so a row can have other pages here than
    // in the newest state.
    u.file_pages = row_pages(made.bytes.db, root);
    spool_damage_detail::remove_spool_files(copy);
    u.schema = sqlite_schema_words(made.bytes, dir / "schema");
    return u;
}

// --- Damage ----------------------------------------------------------------

const char* damage_kind_name(DamageKind kind) {
    switch (kind) {
        case DamageKind::ZeroPage:
            return "zeroed page";
        case DamageKind::FlipPage:
            return "flipped page";
        case DamageKind::SwapPages:
            return "swapped pages";
        case DamageKind::CopyPage:
            return "copied page";
        case DamageKind::CutFile:
            return "cut file";
        case DamageKind::ZeroFrame:
            return "zeroed frame";
        case DamageKind::FlipFrame:
            return "flipped frame";
        case DamageKind::SwapFrames:
            return "swapped frames";
        case DamageKind::CopyFrame:
            return "copied frame";
        case DamageKind::FlipMark:
            return "flipped mark";
        case DamageKind::FlipHeader:
            return "flipped header";
        case DamageKind::FlipLogHeader:
            return "flipped log header";
        case DamageKind::FlipSchema:
            return "flipped schema";
        case DamageKind::GrowFile:
            return "grown file";
    }
    return "?";
}

// Where the serial type of the delivered column of each row of the
// messages table's shape that a leaf page of `db` (pages of `page` bytes,
// the undamaged file's: its header may be damaged by now) shows waiting
// lies (its serial type 8): page number and byte offset in `db`.
namespace spool_damage_detail {
std::vector<std::pair<uint32_t, std::size_t>> waiting_marks(const std::string& db, uint32_t page) {
    std::vector<std::pair<uint32_t, std::size_t>> out;
    if (page < 512 || db.size() < page) return out;
    const std::size_t count = db.size() / page;
    // Starts at page 2, as page 1 holds the schema table and not the messages.
    for (uint32_t p = 2; p <= count; ++p) {
        const std::size_t base = std::size_t{p - 1} * page;
        if (static_cast<uint8_t>(db[base]) != 0x0d) continue;
        const uint32_t cells = spool_damage_detail::get16(db, base + 3);
        // The second test keeps the pointer inside the page when the count of cells is itself
        // damaged.
        for (uint32_t i = 0; i < cells && 8 + 2 * i + 2 <= page; ++i) {
            std::size_t at = base + spool_damage_detail::get16(db, base + 8 + 2 * i);
            // Earlier damage may have bent the pointer; one that leads out of the page, or to its
            // very start, is passed over.
            if (at <= base || at >= base + page) continue;
            (void)spool_damage_detail::varint(db, at);  // payload size
            (void)spool_damage_detail::varint(db, at);  // rowid
            const std::size_t header = at;
            // A record begins with the size of its header, that size field included, followed by
            // one serial type for each column.
            const uint64_t header_bytes = spool_damage_detail::varint(db, at);
            std::vector<std::size_t> types;
            // Collects up to nine types, so that a record with more columns than the table has can
            // be told apart and dropped.
            while (at < header + header_bytes && at < base + page && types.size() < 9) {
                types.push_back(at);
                (void)spool_damage_detail::varint(db, at);
            }
            // id NULL, from_id and body text, then created_at, ttl, delivered.
            if (types.size() < 7 || types.size() > 8 || db[types[0]] != 0) continue;
            // Serial type 8 means the number 0 and type 9 the number 1, both without any bytes in
            // the row's data. One changed byte therefore marks the row delivered and moves nothing
            // else.
            if (static_cast<uint8_t>(db[types[5]]) != 8) continue;
            out.emplace_back(p, types[5]);
        }
    }
    return out;
}

// Where the messages table's schema text holds its column names and its
// `DEFAULT 0`s, in a copy of it that starts at `at` of `bytes` and may run
// on (within `end`): each place's offset and length, the names in the
// order of the columns, then the defaults.
std::vector<std::pair<std::size_t, std::size_t>> schema_places(const std::string& bytes,
                                                               std::size_t at, std::size_t end) {
    std::vector<std::pair<std::size_t, std::size_t>> names;
    std::vector<std::pair<std::size_t, std::size_t>> defaults;
    const auto word = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_';
    };
    std::size_t i = bytes.find('(', at);
    bool column_start = true;
    // Without an opening bracket the search starts at `end` and finds nothing. It stops at the
    // first closing bracket, so the column list must not hold one of its own.
    for (i = i == std::string::npos ? end : i + 1; i < end && bytes[i] != ')'; ++i) {
        if (bytes[i] == ',') {
            column_start = true;
        } else if (column_start && word(bytes[i])) {
            // The first word after the bracket or a comma is a column's name; later words of the
            // same column are its type and constraints.
            std::size_t j = i;
            while (j < end && word(bytes[j])) ++j;
            names.emplace_back(i, j - i);
            column_start = false;
            // The loop adds one itself, so this goes on right behind the name.
            i = j - 1;
        } else if (bytes.compare(i, 9, "DEFAULT 0") == 0 && i + 9 <= end) {
            defaults.emplace_back(i, 9);
            i += 8;
        }
    }
    // For the columns id INTEGER, delivered INTEGER DEFAULT 0 the result is id, delivered and then
    // the default.
    names.insert(names.end(), defaults.begin(), defaults.end());
    return names;
}
}  // namespace spool_damage_detail

TrialChoice choose_trial(const Pick& pick) {
    TrialChoice choice;
    // `pick(n)` has to give a number from 0 to n - 1, as it is used as an index. The order of the
    // picks is part of the outcome: changing it makes other trials from the same numbers.
    choice.shape.kind = kSpoolKinds[pick(static_cast<uint32_t>(std::size(kSpoolKinds)))];
    const uint32_t size = pick(16);
    // 0 to 7 give 4096. From 8 on the size doubles: 8 gives 512, 11 gives 4096 again and 15 gives
    // 65536.
    choice.shape.page_size = size < 8 ? 4096 : uint32_t{512} << (size - 8);
    choice.shape.older = pick(2) == 1;
    // One to four damages, put one after another on the same spool.
    choice.damages = 1 + pick(4);
    return choice;
}

Damage damage_spool(const SpoolBytes& undamaged, std::size_t count, const Pick& pick) {
    Damage d;
    d.bytes = undamaged;
    std::string& db = d.bytes.db;
    std::string& wal = d.bytes.wal;
    // Page size and frames come from the undamaged bytes, because an earlier damage may have hit
    // the very headers that tell them. The frames' offsets stay valid, as the log is changed only
    // in place and never resized.
    const uint32_t page = spool_damage_detail::db_page_size(undamaged.db);
    const std::vector<spool_damage_detail::LogFrame> frames =
        spool_damage_detail::frames_in_use(undamaged.wal);
    const std::size_t frame_size =
        frames.empty() ? 0 : 24 + std::size_t{spool_damage_detail::get32(undamaged.wal, 8)};
    // The number of frames stands for no commit at all; no real index can have that value.
    std::size_t last_commit = frames.size();
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (frames[i].commits) last_commit = i;
    }
    bool cut = false;
    const auto flip_bits = [&](std::string& bytes, std::size_t from, std::size_t length) {
        // One to eight flips. The same bit can be picked twice, which turns it back.
        const uint32_t flips = 1 + pick(8);
        std::string what;
        for (uint32_t i = 0; i < flips; ++i) {
            const std::size_t at = from + pick(static_cast<uint32_t>(length));
            const uint32_t bit = pick(8);
            bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
            // Places are told relative to the start of the range: 12.3 is bit 3 of byte 12 of the
            // page.
            what += " " + std::to_string(at - from) + "." + std::to_string(bit);
        }
        return what;
    };
    const auto frame_words = [&](uint32_t k) {
        // Told from 1 on, counting the frames in use and not the stale ones.
        return "frame " + std::to_string(k + 1) + " (page " + std::to_string(frames[k].page) +
               (k == last_commit    ? ", the last commit"
                : frames[k].commits ? ", a commit"
                                    : "") +
               ")";
    };
    // The frame of the undamaged log whose page holds byte `at` of it.
    const auto frame_at = [&](std::size_t at) {
        for (uint32_t k = 0; k < frames.size(); ++k) {
            if (at >= frames[k].offset && at < frames[k].offset + frame_size) return k;
        }
        // No frame holds the byte, as in the log's header or a stale frame; callers compare the
        // result with the number of frames.
        return static_cast<uint32_t>(frames.size());
    };
    // One bit of `bytes` flipped, and the words for where: the file's page
    // or the log's frame that holds it.
    const auto flip_at = [&](std::string& bytes, std::size_t at, uint32_t bit) {
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << bit));
        // The address tells the file from the log, so the caller has to pass `db` or `wal` itself
        // and not a copy.
        if (&bytes == &db) {
            // With 4096-byte pages, byte 8200 of the file is byte 8 of page 3.
            d.pages.insert(static_cast<uint32_t>(at / page) + 1);
            return "byte " + std::to_string(at % page) + " bit " + std::to_string(bit) +
                   " of page " + std::to_string(at / page + 1) + " of the file";
        }
        const uint32_t k = frame_at(at);
        if (k == frames.size()) return "byte " + std::to_string(at) + " of the log";
        // A damaged frame counts as damage to the page it carries, since the newest version of
        // that page may be the one in the frame.
        d.pages.insert(frames[k].page);
        return "byte " + std::to_string(at - frames[k].offset - 24) + " bit " +
               std::to_string(bit) + " of the page of " + frame_words(k);
    };
    const auto note_kind = [&](DamageKind kind, const std::string& what) {
        d.kinds.push_back(kind);
        if (!d.what.empty()) d.what += "; ";
        d.what += what;
    };
    // Each round works on the bytes the earlier rounds left. A kind that finds nothing to damage
    // is skipped without a note, so fewer than `count` damages can come out.
    for (std::size_t n = 0; n < count; ++n) {
        auto kind = static_cast<DamageKind>(pick(kDamageKinds));
        // Without frames in use there is no log header worth flipping, and the file's header takes
        // its place.
        if (kind == DamageKind::FlipLogHeader && frames.empty()) kind = DamageKind::FlipHeader;
        // Growing and cutting share the `cut` flag, so the file changes its length at most once
        // and the words for it stay true.
        if (kind == DamageKind::GrowFile && cut) kind = DamageKind::ZeroPage;
        if (kind == DamageKind::FlipMark) {
            const auto marks = spool_damage_detail::waiting_marks(db, page);
            if (marks.empty()) continue;
            const auto [p, at] = marks[pick(static_cast<uint32_t>(marks.size()))];
            // From serial type 8 to 9, which is the number 0 turned into 1; the row's other bytes
            // stay as they are.
            db[at] = 9;
            d.pages.insert(p);
            note_kind(kind, "marked delivered a waiting row of page " + std::to_string(p));
            continue;
        }
        if (kind == DamageKind::FlipHeader) {
            // The file's page 1, then each frame of page 1, oldest first.
            std::vector<std::pair<std::string*, std::size_t>> copies;
            // A file cut below the 100 bytes of the header is left out, as a field could lie past
            // its end.
            if (db.size() >= 100) copies.emplace_back(&db, 0);
            for (const auto& f : frames) {
                if (f.page == 1) copies.emplace_back(&wal, f.offset + 24);
            }
            if (copies.empty()) continue;
            // Offsets and lengths of fields in SQLite's file header, which page 1 carries wherever
            // a version of it is stored.
            static constexpr struct {
                const char* name;
                uint32_t at;
                uint32_t length;
            } kFields[] = {{"page size", 16, 2},
                           {"database size", 28, 4},
                           {"first freelist page", 32, 4},
                           {"freelist count", 36, 4},
                           {"schema cookie", 40, 4}};
            const auto& field = kFields[pick(static_cast<uint32_t>(std::size(kFields)))];
            const auto [bytes, base] = copies[pick(static_cast<uint32_t>(copies.size()))];
            // Picks a bit of the whole field: in one of 4 bytes, 13 means bit 5 of its second
            // byte.
            const uint32_t bit = pick(field.length * 8);
            note_kind(kind, std::string("flipped the header's ") + field.name + ": " +
                                flip_at(*bytes, base + field.at + bit / 8, bit % 8));
            continue;
        }
        if (kind == DamageKind::FlipLogHeader) {
            // Bytes 16 to 23 are the salts, and a flip there makes the frames look like leftovers
            // of an earlier use. No page is noted, as no page's bytes change; `log_touched`
            // records it at the end.
            const uint32_t at = pick(32);
            const uint32_t bit = pick(8);
            wal[at] = static_cast<char>(wal[at] ^ (1 << bit));
            note_kind(kind, "flipped bit " + std::to_string(bit) + " of byte " +
                                std::to_string(at) + " of the log's header");
            continue;
        }
        if (kind == DamageKind::FlipSchema) {
            // Each copy of the table's text: in the file's pages, then in
            // the log's frames, oldest first.
            std::vector<std::pair<std::string*, std::size_t>> copies;
            const std::string head = "CREATE TABLE messages";
            for (std::string* bytes : {&db, &wal}) {
                // Goes on one byte behind each find, so each copy in the file and in the log is
                // listed.
                for (std::size_t at = bytes->find(head); at != std::string::npos;
                     at = bytes->find(head, at + 1)) {
                    copies.emplace_back(bytes, at);
                }
            }
            if (copies.empty()) continue;
            const auto [bytes, at] = copies[pick(static_cast<uint32_t>(copies.size()))];
            // Within the page that holds it.
            std::size_t end = bytes->size();
            if (bytes == &db) {
                // In the log the text must not run past its frame into the header of the next one.
                // A copy outside the frames in use may run to the end of the log.
                end = std::min(end, (at / page + 1) * page);
            } else if (const uint32_t k = frame_at(at); k < frames.size()) {
                end = frames[k].offset + frame_size;
            }
            const auto places = spool_damage_detail::schema_places(*bytes, at, end);
            if (places.empty()) continue;
            const auto [from, length] = places[pick(static_cast<uint32_t>(places.size()))];
            const std::size_t byte = from + pick(static_cast<uint32_t>(length));
            // Kept from before the flip, so that the note can show the words before and after.
            const std::string was = bytes->substr(from, length);
            const std::string where = flip_at(*bytes, byte, pick(8));
            note_kind(kind, "flipped '" + was + "' of the schema text into '" +
                                bytes->substr(from, length) + "': " + where);
            continue;
        }
        if (kind == DamageKind::GrowFile) {
            // At least one byte and always less than a page, so the addition is never a whole
            // page.
            const uint32_t grown = 1 + pick(page - 1);
            db.append(grown, '\0');
            cut = true;
            note_kind(kind, "grew the file by " + std::to_string(grown) +
                                " bytes past its last whole page");
            continue;
        }
        // These range tests rely on the order in which the enum declares the kinds: the ones for
        // the file's pages come before the ones for frames.
        const bool on_log = kind >= DamageKind::ZeroFrame && kind <= DamageKind::CopyFrame;
        // Swapping and copying need two frames, so with fewer a damage is picked again from the
        // first four kinds.
        if (on_log && frames.size() < 2) kind = static_cast<DamageKind>(pick(4));
        if (kind == DamageKind::CutFile && cut) kind = DamageKind::ZeroPage;
        // Counted anew each round, because a cut leaves fewer whole pages; a part of a page at the
        // end does not count.
        const uint32_t pages = static_cast<uint32_t>(db.size() / page);
        if (kind < DamageKind::ZeroFrame && pages < 2 && kind != DamageKind::CutFile) {
            kind = DamageKind::ZeroPage;
        }
        // A file cut to less than one page has nothing left for the damages to pages.
        if (pages == 0 && kind < DamageKind::ZeroFrame) continue;
        d.kinds.push_back(kind);
        if (!d.what.empty()) d.what += "; ";
        const auto file_page = [&] { return 1 + pick(pages); };
        const auto other_page = [&](uint32_t than) {
            // Picks among one page fewer and steps over the given one: of 5 pages with 3 excluded,
            // the picks 1, 2, 3, 4 mean pages 1, 2, 4, 5.
            const uint32_t other = 1 + pick(pages - 1);
            return other >= than ? other + 1 : other;
        };
        const auto at = [&](uint32_t p) { return std::size_t{p - 1} * page; };
        const auto frame_pick = [&] { return pick(static_cast<uint32_t>(frames.size())); };
        const auto other_frame = [&](uint32_t than) {
            const uint32_t other = pick(static_cast<uint32_t>(frames.size() - 1));
            return other >= than ? other + 1 : other;
        };
        switch (kind) {
            case DamageKind::ZeroPage: {
                const uint32_t p = file_page();
                std::fill_n(db.begin() + static_cast<std::ptrdiff_t>(at(p)), page, '\0');
                d.pages.insert(p);
                d.what += "zeroed page " + std::to_string(p);
                break;
            }
            case DamageKind::FlipPage: {
                const uint32_t p = file_page();
                d.what += "flipped in page " + std::to_string(p) + ":" + flip_bits(db, at(p), page);
                d.pages.insert(p);
                break;
            }
            case DamageKind::SwapPages: {
                const uint32_t p = file_page();
                const uint32_t q = other_page(p);
                const std::string keep = db.substr(at(p), page);
                db.replace(at(p), page, db, at(q), page);
                db.replace(at(q), page, keep);
                // Both pages now hold another page's content, so both count as touched.
                d.pages.insert({p, q});
                d.what += "swapped pages " + std::to_string(p) + " and " + std::to_string(q);
                break;
            }
            case DamageKind::CopyPage: {
                const uint32_t p = file_page();
                const uint32_t q = other_page(p);
                db.replace(at(q), page, db, at(p), page);
                // Only the page written over counts; the source keeps its content.
                d.pages.insert(q);
                d.what += "copied page " + std::to_string(p) + " over page " + std::to_string(q);
                break;
            }
            case DamageKind::CutFile: {
                // Between 1 byte and one less than the whole, so something is always cut off and
                // something is left.
                const std::size_t length = 1 + pick(static_cast<uint32_t>(db.size() - 1));
                db.resize(length);
                cut = true;
                // Starts with the first page that is no longer whole: 10000 bytes of 4096-byte
                // pages leave pages 1 and 2, and page 3 onward is touched.
                for (uint32_t p = static_cast<uint32_t>(length / page) + 1; p <= pages; ++p) {
                    d.pages.insert(p);
                }
                d.what += "cut the file to " + std::to_string(length) + " bytes";
                break;
            }
            case DamageKind::ZeroFrame: {
                const uint32_t k = frame_pick();
                // The frame's header stays as it was, so the frame still counts as in use while
                // its stored checksum belongs to the old content.
                std::fill_n(wal.begin() + static_cast<std::ptrdiff_t>(frames[k].offset + 24),
                            frame_size - 24, '\0');
                d.pages.insert(frames[k].page);
                d.what += "zeroed the page of " + frame_words(k);
                break;
            }
            case DamageKind::FlipFrame: {
                const uint32_t k = frame_pick();
                d.what += "flipped in the page of " + frame_words(k) + ":" +
                          flip_bits(wal, frames[k].offset + 24, frame_size - 24);
                d.pages.insert(frames[k].page);
                break;
            }
            case DamageKind::SwapFrames: {
                const uint32_t i = frame_pick();
                const uint32_t j = other_frame(i);
                const std::string keep = wal.substr(frames[i].offset, frame_size);
                // Header and page move together. The salts still match, but the running checksums
                // are now out of their order.
                wal.replace(frames[i].offset, frame_size, wal, frames[j].offset, frame_size);
                wal.replace(frames[j].offset, frame_size, keep);
                d.pages.insert({frames[i].page, frames[j].page});
                d.what += "swapped " + frame_words(i) + " and " + frame_words(j);
                break;
            }
            case DamageKind::CopyFrame: {
                const uint32_t i = frame_pick();
                const uint32_t j = other_frame(i);
                wal.replace(frames[j].offset, frame_size, wal, frames[i].offset, frame_size);
                // The version of this page that the overwritten frame carried is gone; the copied
                // frame's own page only appears twice.
                d.pages.insert(frames[j].page);
                d.what += "copied " + frame_words(i) + " over " + frame_words(j);
                break;
            }
            case DamageKind::FlipMark:
            case DamageKind::FlipHeader:
            case DamageKind::FlipLogHeader:
            case DamageKind::FlipSchema:
            case DamageKind::GrowFile:
                break;  // done above
        }
    }
    // Compared at the end and not noted on the way, so damages that cancel each other out leave it
    // false.
    d.log_touched = wal != undamaged.wal;
    // The limit holds when the last commit frame's header is nowhere in the
    // log any more: written over by a copy, also one of a frame that a swap
    // had moved into its place.
    if (last_commit < frames.size()) {
        const std::string_view header =
            std::string_view(undamaged.wal).substr(frames[last_commit].offset, 24);
        // The header holds the frame's checksums, so its 24 bytes serve to recognize the frame
        // wherever a swap has put it.
        d.limit = std::none_of(frames.begin(), frames.end(), [&](const auto& frame) {
            return std::string_view(wal).substr(frame.offset, 24) == header;
        });
    }
    return d;
}

// --- Oracles ---------------------------------------------------------------

const char* oracle_name(Oracle oracle) {
    switch (oracle) {
        case Oracle::Body:
            return "body";
        case Oracle::PassMissing:
            return "pass-missing";
        case Oracle::Redelivered:
            return "redelivered";
        case Oracle::Lost:
            return "lost";
        case Oracle::Crash:
            return "crash";
        case Oracle::Stuck:
            return "stuck";
        case Oracle::Unseen:
            return "unseen";
    }
    return "?";
}

std::vector<Breach> judge_repair(const Undamaged& u, const Damage& damage, const SeenById& damaged,
                                 const SeenById& damaged_file, const std::string& damaged_schema,
                                 const Repaired& repaired) {
    std::vector<Breach> out;
    if (!repaired.crashed.empty()) {
        out.push_back({Oracle::Crash, 0, repaired.crashed});
        // After a crash there is no result to compare, so nothing else is judged.
        return out;
    }
    const auto& sent = u.made->sent;
    // A row without a checksum whose own pages the damage touched, as its
    // own place in the damaged files holds it (with or without the log).
    const auto as_its_place_holds = [&](int64_t id, const SeenRow& row) {
        auto message = sent.find(id);
        // A deleted row has no place in the newest state. The files may
        // still hold it where the file without its log holds it, and where
        // the damage leaves its deletion unproven a repair brings it back,
        // named: its text is as that place holds it when the damage touched
        // a page of it.
        if (message != sent.end() && message->second.fate == Fate::Deleted &&
            !message->second.checksum) {
            // Where the row was in the file before the log is taken into account; a row that only
            // the log ever held has no entry and gets no allowance.
            auto before = u.file_pages.find(id);
            return before != u.file_pages.end() &&
                   std::any_of(before->second.begin(), before->second.end(),
                               [&](uint32_t p) { return damage.pages.count(p) != 0; }) &&
                   spool_damage_detail::same_values(
                       row, spool_damage_detail::read_in_own_place(
                                u.made->bytes.db, damage.bytes, before->second, false, id));
        }
        auto pages = u.pages.find(id);
        // A row with a checksum gets no allowance: a change to its text can be told from the
        // checksum. Neither does a row whose pages were not touched, since it has to be as it was
        // sent.
        if (message == sent.end() || message->second.checksum || pages == u.pages.end() ||
            std::none_of(pages->second.begin(), pages->second.end(),
                         [&](uint32_t p) { return damage.pages.count(p) != 0; })) {
            return false;
        }
        // Either version may be what a repair had to go by: the file's page, or the one in the
        // last frame that writes it.
        for (bool with_log : {false, true}) {
            if (spool_damage_detail::same_values(
                    row, spool_damage_detail::read_in_own_place(u.image, damage.bytes,
                                                                pages->second, with_log, id))) {
                return true;
            }
        }
        // Where the damage hides the log's last transaction (its commit
        // frame lost), the files hold the row where the file without its
        // log holds it: on a page that transaction replaced, say, with
        // the same overflow pages. Its text there is as its place holds it
        // when every page of that place the damage touched is one of the
        // row's own pages in the newest state too, and no frame of the
        // log writes it: the damaged bytes are then the only version of
        // that page the files ever held, the newest state's among them.
        auto before = u.file_pages.find(id);
        if (before == u.file_pages.end()) return false;
        const auto frames = spool_damage_detail::frames_in_use(u.made->bytes.wal);
        const auto log_writes = [&frames](uint32_t p) {
            return std::any_of(frames.begin(), frames.end(),
                               [p](const spool_damage_detail::LogFrame& f) { return f.page == p; });
        };
        // At least one damaged page is needed, as without damage in its place nothing explains a
        // changed row.
        bool touched = false;
        for (uint32_t p : before->second) {
            if (damage.pages.count(p) == 0) continue;
            if (std::find(pages->second.begin(), pages->second.end(), p) == pages->second.end() ||
                log_writes(p)) {
                return false;
            }
            touched = true;
        }
        return touched && spool_damage_detail::same_values(
                              row, spool_damage_detail::read_in_own_place(
                                       u.made->bytes.db, damage.bytes, before->second, false, id));
    };
    // Body: every waiting row is a message as it was sent with that id, or
    // one without a checksum as its damaged place holds it.
    for (const auto& [id, row] : repaired.fresh) {
        // Only waiting rows are checked for their text, because those are the ones that will be
        // handed out again.
        if (row.state != Seen::Waiting) continue;
        auto at = sent.find(id);
        // An id that was never used must not show up as a message, whatever its text is.
        if (at == sent.end()) {
            out.push_back({Oracle::Body, id, "waits, but no message was sent with this id"});
        } else if (!spool_damage_detail::same_as_sent(row, at->second) &&
                   !as_its_place_holds(id, row)) {
            out.push_back({Oracle::Body, id,
                           "waits with " + spool_damage_detail::difference(row, at->second)});
        }
    }
    // With the last commit gone the files no longer tell the newest state, so messages that are
    // missing or come back cannot be held against the repair.
    if (damage.limit) return out;
    const auto waits = [&](int64_t id) {
        return spool_damage_detail::seen(repaired.fresh, id).state == Seen::Waiting;
    };
    // One chain, because each finding rules out the next: a refused spool has no later send, and a
    // failed send has no id to compare. Id 0 in a breach means the spool as a whole.
    if (!repaired.refused.empty()) {
        out.push_back({Oracle::Lost, 0, "the program refuses the spool: " + repaired.refused});
    } else if (!repaired.later_send.empty()) {
        out.push_back({Oracle::Stuck, 0, repaired.later_send});
    } else if (repaired.raises_sequence) {
        // The highest id the damaged files still show: a row SQLite reads
        // there, or one whose every page the damage left alone.
        int64_t highest = 0;
        for (const auto& [id, message] : sent) {
            const Seen state = spool_damage_detail::seen(damaged, id).state;
            bool intact = false;
            if (auto pages = u.pages.find(id); pages != u.pages.end()) {
                intact = std::none_of(pages->second.begin(), pages->second.end(),
                                      [&](uint32_t p) { return damage.pages.count(p) != 0; });
            }
            // The messages come in order of their ids, so the last one that passes is the highest.
            if (state == Seen::Waiting || state == Seen::Delivered || intact) highest = id;
        }
        // With 40 as the highest id still shown, a later send that gets 40 or less is a breach and
        // 41 is not. Ids from `ids_again_from` on are excepted, where the repair gives that
        // number.
        if (repaired.later_id <= highest &&
            !(repaired.ids_again_from && repaired.later_id >= *repaired.ids_again_from)) {
            out.push_back({Oracle::Stuck, repaired.later_id,
                           "taken by a send after the repair, though the damaged files show "
                           "ids up to " +
                               std::to_string(highest)});
        }
    }
    // A changed schema may have changed how the rows are read, so it has to be reported even when
    // each row looks right.
    if (damaged_schema != u.schema && !repaired.reported) {
        out.push_back({Oracle::Unseen, 0,
                       "the schema SQLite reads differs from the one written, and the repair "
                       "reported nothing"});
    }
    for (const auto& [id, message] : sent) {
        const SeenRow& in_damaged = spool_damage_detail::seen(damaged, id);
        const SeenRow& in_damaged_file = spool_damage_detail::seen(damaged_file, id);
        if (message.fate == Fate::Waiting) {
            // Also when the damage itself marked it delivered: a Pass says
            // nothing was left out, and a witness (its index entry, an
            // older copy) may still show it waiting.
            if (repaired.pass && !waits(id)) {
                const bool marked_by_damage = in_damaged.state == Seen::Delivered ||
                                              in_damaged_file.state == Seen::Delivered;
                out.push_back({Oracle::PassMissing, id,
                               std::string("waited, and is missing after a Pass") +
                                   (marked_by_damage ? " (the damage marked it delivered)" : "")});
            }
            // The strongest witness: SQLite itself still reads the row as waiting and with the
            // values that were sent.
            const bool sqlite_reads = in_damaged.state == Seen::Waiting &&
                                      spool_damage_detail::same_as_sent(in_damaged, message);
            const int64_t key = id;  // a lambda may not name a structured binding
            const auto untouched = [&](const std::map<int64_t, std::vector<uint32_t>>& by_id) {
                // A row without an entry counts as touched, as nothing is known about its pages.
                auto pages = by_id.find(key);
                return pages != by_id.end() &&
                       std::none_of(pages->second.begin(), pages->second.end(),
                                    [&](uint32_t p) { return damage.pages.count(p) != 0; });
            };
            // A row without a checksum (an older release's) is proven only
            // in the table's tree at a proven page size, read whole: its
            // pages, the tree's pages above it and the header page all
            // untouched, and the log too (a damaged frame leaves its
            // transaction unproven).
            const bool intact =
                untouched(u.pages) &&
                (message.checksum ||
                 (untouched(u.tree) && damage.pages.count(1) == 0 && !damage.log_touched));
            // Either witness is enough to expect the message back, and the words of the breach
            // tell which one it was.
            if ((sqlite_reads || intact) && !waits(id)) {
                out.push_back({Oracle::Lost, id,
                               sqlite_reads ? "SQLite reads it whole from the damaged files, "
                                              "yet it did not come back"
                                            : "every page of its cell and overflow chain is "
                                              "intact, yet it did not come back"});
            }
            continue;
        }
        // Delivered or deleted: it may come back only named, also when the
        // damage itself turned a row of it into a waiting one.
        const bool named = repaired.names && repaired.names(id);
        if (waits(id) && !named) {
            out.push_back({Oracle::Redelivered, id,
                           std::string(message.fate == Fate::Delivered ? "delivered" : "deleted") +
                               " in the undamaged spool, waits again and is not named"});
        }
    }
    return out;
}

std::function<bool(int64_t)> ids_named_in(const std::vector<std::string>& texts) {
    // Each pair is a first and a last id, both included; a single id is a pair of equal numbers.
    std::vector<std::pair<int64_t, int64_t>> runs;
    // Finds lists inside a sentence: message(s) 3-5, 9 gives the runs 3 to 5 and 9 to 9.
    const std::regex list(R"((?:message\(s\) |id\(s\) )(\d+(?:-\d+)?(?:, \d+(?:-\d+)?)*))");
    // The form of a line in a listing file: some words, a colon and the ids up to the end of the
    // line.
    const std::regex line(R"(^[^:\n]+: (\d+(?:-\d+)?(?:, \d+(?:-\d+)?)*)$)");
    const std::regex run(R"((\d+)(?:-(\d+))?)");
    // Long lists are kept in a file of their own, and the text gives only its path and the number
    // of ids.
    const std::regex listed(R"(listed in (\S+) \(\d+ ids\))");
    const auto take = [&](const std::string& text, const std::regex& lists) {
        for (std::sregex_iterator it(text.begin(), text.end(), lists), end; it != end; ++it) {
            const std::string ids = (*it)[1];
            for (std::sregex_iterator r(ids.begin(), ids.end(), run); r != end; ++r) {
                const int64_t first = std::stoll((*r)[1]);
                runs.emplace_back(first, (*r)[2].matched ? std::stoll((*r)[2]) : first);
            }
        }
    };
    for (const auto& text : texts) {
        take(text, list);
        for (std::sregex_iterator it(text.begin(), text.end(), listed), end; it != end; ++it) {
            // A file that cannot be read gives no lines, so its ids count as not named.
            std::istringstream lines(spool_damage_detail::file_bytes((*it)[1].str()));
            for (std::string one; std::getline(lines, one);) take(one, line);
        }
    }
    // The runs are copied into the function, because it outlives this call.
    return [runs](int64_t id) {
        return std::any_of(runs.begin(), runs.end(),
                           [id](const auto& r) { return id >= r.first && id <= r.second; });
    };
}

void read_repaired(Repaired& got, const std::string& perch, const fs::path& rookery,
                   const fs::path& dir, int64_t top) {
    // The program's own reader goes first. When it refuses the spool, the reason is kept and the
    // other results stay unset.
    if (auto peeked = peek_all(perch, rookery); !peeked) {
        got.refused = peeked.error();
        return;
    }
    // Read before the send below, so that the extra message does not count among the repaired
    // rows. The lookup goes 8 ids further than for the undamaged spool, to meet rows that a repair
    // put behind the old ones.
    got.fresh = sqlite_reads_all(rookery / perch / "spool.db", top + 8, dir / "fresh");
    const std::string body = "sent after the repair";
    if (auto sent = spool_message(perch, "after", body, rookery); !sent) {
        got.later_send = "a send after the repair failed: " + sent.error();
        return;
    }
    auto waiting = peek_all(perch, rookery);
    if (!waiting) {
        got.later_send = "the spool cannot be read after a send: " + waiting.error();
        return;
    }
    for (const auto& row : waiting.value()) {
        // Found by its text, which has to differ from the texts of the messages in the spool.
        if (row.body == body) got.later_id = row.id;
    }
    // The send reported success, but no waiting row with its text was found.
    if (got.later_id == 0) got.later_send = "a message sent after the repair does not wait";
}

void fill_listener_log(SpoolMaker& maker, int count, const std::vector<int>& marked,
                       const std::vector<int>& withdrawn) {
    maker.send("alice", "first");
    // Held before the listener starts, so that the pushes, marks and removals below stay in the
    // log instead of moving into the file.
    maker.hold_log();
    maker.listen();
    std::vector<std::string> bodies;
    for (int i = 1; i <= count; ++i) {
        bodies.push_back("m" + std::to_string(i) + " " + std::string(400, 'm'));
        maker.pushed("alice", bodies.back());
    }
    std::vector<std::string> marks;
    // The numbers count from 0, so 0 stands for the message m1. A number past the last message
    // throws.
    for (int i : marked) marks.push_back(bodies.at(static_cast<std::size_t>(i)));
    maker.listener_marks(marks);
    for (int i : withdrawn) maker.withdrawn(bodies.at(static_cast<std::size_t>(i)));
}

std::vector<std::string> read_out_faults(const MadeSpool& made, const SpoolBytes& damaged,
                                         const std::filesystem::path& dir, const std::string& perch,
                                         const std::filesystem::path& rookery, bool waiting_back) {
    // The damaged files are set aside under a name of their own, and the waiting rows are read out
    // of them into the spool that `rookery` and `perch` name.
    const std::filesystem::path aside = dir / "spool.db.damaged-1";
    write_spool_bytes(aside, damaged);
    const auto recovered = recover_waiting_rows(aside, perch, rookery);
    // When a step fails as a whole, its error is the only fault given, as there are no rows to
    // compare.
    if (!recovered) return {"the read-out failed: " + recovered.error()};
    const SpoolRecovery& got = recovered.value();
    auto fresh = peek_all(perch, rookery);
    if (!fresh) return {"the fresh spool cannot be read: " + fresh.error()};
    std::set<int64_t> back;
    // Only ids are compared here, not the texts of the rows.
    for (const auto& row : fresh.value()) back.insert(row.id);
    std::vector<std::string> faults;
    for (const auto& [id, message] : made.sent) {
        const std::string name = "message " + std::to_string(id);
        if (message.fate == Fate::Waiting) {
            if (back.count(id) != 0) continue;
            // With `waiting_back` each waiting message has to return. Without it one may stay
            // away, provided that the read-out names it.
            if (waiting_back || !got.names(id)) {
                faults.push_back("waiting " + name + " did not come back" +
                                 (got.names(id) ? "" : ", not named") + ": " + got.unread);
            }
            // A missing message is a second fault when the read-out also calls itself complete,
            // even if the message was named.
            if (got.complete) faults.push_back(name + " is missing after a Pass");
        } else if (back.count(id) != 0 && !got.names(id)) {
            faults.push_back(name + " was " +
                             (message.fate == Fate::Delivered ? "delivered" : "withdrawn") +
                             " and waits again, not named: " + got.unread);
        }
    }
    return faults;
}

}  // namespace rook::test
