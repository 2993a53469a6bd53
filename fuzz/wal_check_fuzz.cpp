// The write-ahead log check and its salvage, judged by SQLite itself.
//
// Input: a byte of flags, a frame selector, a position selector, then the
// bytes of a log written over a fixed spool database (pages of 512 bytes,
// made once at start-up). Flag bit 1 recomputes the log header's checksum
// and bit 2 the chain of frame checksums (with this file's own checksum
// code), so that mutated headers, page numbers, commit sizes and pages reach
// the code as a writer would have written them. Bits 4 to 16 (the value
// flags >> 2 & 7) name a damage done after that to a log whose frames in use
// all verify: one bit of a frame's stored checksum (1) or salt (2), the low
// bit of the header's magic (3) or page size (4), a commit frame's database
// size past every page held, its checksums resealed (5), one bit of a
// frame's page (6), one bit of the page of each of two to four frames at
// once (7), or, with flag bit 32 as well, two frames swapped (7). The
// selectors pick the frame and the bit (for 7: the first frame, and from
// the position selector the count, the spacing and the bit, or the other
// frame of the swap).
//
// Invariants: the check and the salvage never crash or throw; the holes the
// salvage names are pages of its image, none when it read everything; a
// log that the check calls sound is one that SQLite's own recovery reads
// whole: the
// database SQLite opens with that log holds exactly the rows (and fails
// exactly where) the salvage's image does, and the salvage says it read
// every committed transaction. For a damaged copy of a sound log, SQLite
// reading the undamaged log is the oracle: a damaged log called sound
// loses nothing in SQLite's recovery; a salvage that says it read
// everything holds exactly the undamaged log's rows; the header and
// commit-size damages are found, and they, a damaged salt and a damaged
// stored checksum that a later frame proves, are read whole; a damaged page
// of a frame that commits is found, whatever other frame is damaged too;
// two swapped frames are found when the log ends in a commit, and read
// whole in the order their checksums chain.
//
// SQLite's random numbers come from a fixed seed, set again before every
// input, so that an input is judged alike on every run whatever ran before
// it; the scratch directory is removed at exit.
//
// The seeds of fuzz/corpus/wal_check/ are written by this target itself:
//   ROOK_FUZZ_WAL_SEEDS=fuzz/corpus/wal_check build/fuzz/fuzz/fuzz_wal_check -runs=0

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/spool/recovery/wal_salvage.h"
#include "common/spool/wal_check.h"
#include "fuzz_check.h"
#include "repeatable.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPage = 512;
// Small, so that a forged database size costs little.
constexpr std::size_t kImageLimit = std::size_t{1} << 22;

const char* const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT "
    "NULL, body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
    "0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS messages_waiting ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(id) WHERE ttl_seconds > 0",
};

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void exec(sqlite3* db, const std::string& sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
        std::fprintf(stderr, "setup failed: %s: %s\n", sql.c_str(), msg ? msg : "?");
        std::abort();
    }
}

// A connection that keeps its log as it is when it closes.
sqlite3* open_keeping_log(const fs::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) std::abort();
    int on = 1;
    sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &on);
    sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    return db;
}

struct Setup {
    fs::path dir;
    std::string db;  // the database file every log is written over
};

// Where the files are, removed at exit. (Set up before `setup()`'s object,
// so it outlives the removal.)
std::string work_dir;

const Setup& setup() {
    static const Setup s = [] {
        Setup out;
        char tmpl[] = "/tmp/rook-fuzz-wal-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        out.dir = tmpl;
        work_dir = tmpl;
        std::atexit([] {
            std::error_code gone;
            fs::remove_all(work_dir, gone);
        });
        const fs::path base = out.dir / "base.db";
        sqlite3* db = nullptr;
        if (sqlite3_open(base.c_str(), &db) != SQLITE_OK) std::abort();
        exec(db, "PRAGMA page_size=" + std::to_string(kPage));
        exec(db, "PRAGMA journal_mode=WAL");
        for (const char* sql : kSchema) exec(db, sql);
        exec(db, "INSERT INTO messages (from_id, body, created_at) VALUES ('base', 'kept', 1)");
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        sqlite3_close(db);
        out.db = read_all(base);
        return out;
    }();
    return s;
}

uint32_t be32(const std::string& b, std::size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3]));
}

void put32(std::string& b, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (24 - 8 * i)) & 0xff);
}

// The log checksum as SQLite's file format describes it.
void sum(const std::string& b, std::size_t at, std::size_t n, bool big, uint32_t& s0,
         uint32_t& s1) {
    for (std::size_t i = at; i + 8 <= at + n; i += 8) {
        uint32_t x = be32(b, i), y = be32(b, i + 4);
        if (!big) {
            x = __builtin_bswap32(x);
            y = __builtin_bswap32(y);
        }
        s0 += x + s1;
        s1 += y + s0;
    }
}

void reseal(std::string& wal, bool header, bool frames) {
    if (wal.size() < 32) return;
    const bool big = (be32(wal, 0) & 1) != 0;
    if (header) {
        uint32_t s0 = 0, s1 = 0;
        sum(wal, 0, 24, big, s0, s1);
        put32(wal, 24, s0);
        put32(wal, 28, s1);
    }
    const uint32_t page = be32(wal, 8);
    if (!frames || page < 512 || page > 65536 || (page & (page - 1)) != 0) return;
    uint32_t s0 = be32(wal, 24), s1 = be32(wal, 28);
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        if (wal.compare(at + 8, 8, wal, 16, 8) != 0) continue;
        sum(wal, at, 8, big, s0, s1);
        sum(wal, at + 24, page, big, s0, s1);
        put32(wal, at + 16, s0);
        put32(wal, at + 20, s1);
    }
}

struct Rows {
    std::vector<std::string> rows;
    bool ok = true;
};

// Every row of the messages table as SQLite reads the database `file`
// (with its log, when it has one).
Rows read_rows(const fs::path& file) {
    Rows out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        out.ok = false;
        return out;
    }
    sqlite3_stmt* st = nullptr;
    const char* sql =
        "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred FROM messages "
        "NOT INDEXED";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        out.ok = false;
    } else {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            std::string row;
            for (int c = 0; c < 7; ++c) {
                const auto* t = sqlite3_column_text(st, c);
                row += t ? reinterpret_cast<const char*>(t) : "<null>";
                row += '\x1f';
            }
            out.rows.push_back(row);
        }
        out.ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

void remove_files(const fs::path& db) {
    std::error_code ec;
    for (const char* suffix : {"", "-wal", "-shm"}) {
        fs::path p = db;
        p += suffix;
        fs::remove(p, ec);
    }
}

// What SQLite's recovery makes of `wal` over the fixed database.
Rows sqlite_reads(const std::string& wal) {
    const Setup& s = setup();
    const fs::path with_log = s.dir / "t.db";
    remove_files(with_log);
    write_all(with_log, s.db);
    fs::path log_file = with_log;
    log_file += "-wal";
    write_all(log_file, wal);
    return read_rows(with_log);
}

// Writes the seeds: logs that SQLite itself leaves over the fixed database,
// each also with the damages that reach the salvage's paths.
void write_seeds(const fs::path& out_dir) {
    const Setup& s = setup();
    struct Seed {
        const char* name;
        std::vector<std::string> committed;  // each its own transaction
        std::vector<std::string> open;       // one transaction, its log taken before COMMIT
        char flags;
        // Damages (flags >> 2 & 7), each with its frame and bit selectors.
        std::vector<std::array<uint8_t, 3>> damages;
    };
    const std::string big = "hex(randomblob(300))";
    const std::vector<Seed> seeds = {
        {"commits",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm1', 2)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm2', 3)",
          "UPDATE messages SET delivered = 1 WHERE id = 1"},
         {},
         0,
         // The stored checksum of the frame before the last commit, and of
         // a commit frame; the salt of the last commit frame, and of one
         // before it; the header's magic and page size; a forged size; a
         // page written again later, and one that is not.
         {{1, 6, 3},
          {1, 5, 3},
          {2, 7, 11},
          {2, 6, 11},
          {3, 0, 0},
          {4, 0, 0},
          {5, 1, 7},
          {6, 0, 40},
          {6, 4, 40},
          // The first frame and the commit frame of one transaction; those
          // and the next commit frame; two frames of different transactions.
          {7, 6, 0},
          {7, 3, 1},
          {7, 2, 5}}},
        {"swapped",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm1', 2)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm2', 3)",
          "UPDATE messages SET delivered = 1 WHERE id = 1"},
         {},
         32,
         // Two neighbours; two further apart.
         {{7, 2, 0}, {7, 0, 255}}},
        {"overflow",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('b', " + big + " || " + big +
          ", 2)"},
         {},
         0,
         {{6, 1, 9}}},
        {"spilled_tail",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'done', 2)"},
         {"PRAGMA cache_size=2", "BEGIN",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "UPDATE messages SET delivered = 1 WHERE from_id = 'c'"},
         0,
         {}},
        {"resealed", {"INSERT INTO messages (from_id, body, created_at) VALUES ('d', 'x', 2)"},
         {}, 3, {}},
    };
    fs::create_directories(out_dir);
    for (const auto& seed : seeds) {
        const fs::path file = s.dir / "seed.db";
        remove_files(file);
        write_all(file, s.db);
        sqlite3* db = open_keeping_log(file);
        for (const auto& sql : seed.committed) exec(db, sql);
        for (const auto& sql : seed.open) exec(db, sql);
        fs::path wal = file;
        wal += "-wal";
        const std::string log = read_all(wal);
        sqlite3_close(db);
        write_all(out_dir / seed.name, std::string{seed.flags, 0, 0} + log);
        for (const auto& [kind, frame, where] : seed.damages) {
            const std::string name = std::string(seed.name) + "-damage" + std::to_string(kind) +
                                     "-" + std::to_string(frame);
            const char flags = static_cast<char>(seed.flags | (kind << 2));
            write_all(out_dir / name,
                      std::string{flags, static_cast<char>(frame), static_cast<char>(where)} + log);
        }
    }
}

// The frames in use of a log whose header and frames all verify, in order,
// with no frame in use after one left from an earlier use; none otherwise.
struct CleanFrame {
    std::size_t offset = 0;
    uint32_t page = 0;
    uint32_t commit_size = 0;
};
std::optional<std::vector<CleanFrame>> clean_frames(const std::string& wal) {
    if (wal.size() < 32 || (be32(wal, 0) & ~1u) != 0x377f0682) return std::nullopt;
    const bool big = (be32(wal, 0) & 1) != 0;
    const uint32_t page = be32(wal, 8);
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return std::nullopt;
    uint32_t s0 = 0, s1 = 0;
    sum(wal, 0, 24, big, s0, s1);
    if (s0 != be32(wal, 24) || s1 != be32(wal, 28)) return std::nullopt;
    std::vector<CleanFrame> frames;
    bool left_over = false;
    for (std::size_t at = 32; at + 24 + page <= wal.size(); at += 24 + page) {
        if (wal.compare(at + 8, 8, wal, 16, 8) != 0) {
            left_over = true;
            continue;
        }
        if (left_over || be32(wal, at) == 0) return std::nullopt;
        sum(wal, at, 8, big, s0, s1);
        sum(wal, at + 24, page, big, s0, s1);
        if (s0 != be32(wal, at + 16) || s1 != be32(wal, at + 20)) return std::nullopt;
        frames.push_back({at, be32(wal, at), be32(wal, at + 4)});
    }
    return frames;
}

// What the check and the salvage make of one log.
struct Judged {
    rook::sql::WalVerdict verdict;
    rook::sql::WalSalvage salvage;
    Rows salvage_rows;  // as SQLite reads the salvage's image
};

// Judges and salvages `wal` over the fixed database, checking the
// invariants every log keeps.
Judged judge(const std::string& wal) {
    const Setup& s = setup();
    Judged out;
    out.verdict = rook::sql::judge_wal(wal, s.db.size());
    FUZZ_CHECK(out.verdict.damaged != out.verdict.why.empty());
    std::string image = s.db;
    out.salvage = rook::sql::apply_wal(image, wal, kImageLimit);
    FUZZ_CHECK(out.salvage.complete == out.salvage.unread.empty());
    FUZZ_CHECK(image.size() <= std::max(s.db.size(), kImageLimit));
    // The holes: pages of the image, ascending, none where the salvage read
    // everything (the fixed database holds every page its header names).
    FUZZ_CHECK(std::is_sorted(out.salvage.holes.begin(), out.salvage.holes.end()));
    FUZZ_CHECK(std::adjacent_find(out.salvage.holes.begin(), out.salvage.holes.end()) ==
               out.salvage.holes.end());
    if (!out.salvage.holes.empty() && out.salvage.page_size != 0) {
        FUZZ_CHECK(out.salvage.holes.front() >= 1);
        FUZZ_CHECK(out.salvage.holes.back() <= image.size() / out.salvage.page_size);
    }
    FUZZ_CHECK(!out.salvage.complete || out.salvage.holes.empty());
    const fs::path salvaged = s.dir / "s.db";
    remove_files(salvaged);
    write_all(salvaged, image);
    out.salvage_rows = read_rows(salvaged);
    if (out.verdict.damaged) return out;
    // A forged database size past the salvage's limit: SQLite may read it.
    if (!out.salvage.complete &&
        out.salvage.unread.find("more than a salvage builds") != std::string::npos) {
        return out;
    }
    FUZZ_CHECK(out.salvage.complete);
    const Rows sqlite_view = sqlite_reads(wal);
    FUZZ_CHECK(sqlite_view.ok == out.salvage_rows.ok);
    FUZZ_CHECK(sqlite_view.rows == out.salvage_rows.rows);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    setup();
    if (const char* dir = std::getenv("ROOK_FUZZ_WAL_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    rook::fuzz::reseed_sqlite();
    const Setup& s = setup();
    const uint8_t flags = data[0];
    const uint8_t pick = data[1];
    const uint8_t where = data[2];
    std::string wal(reinterpret_cast<const char*>(data + 3), size - 3);
    reseal(wal, (flags & 1) != 0, (flags & 2) != 0);
    const Judged sound = judge(wal);

    const int kind = (flags >> 2) & 7;
    if (kind == 0) return 0;
    const auto frames = clean_frames(wal);
    if (!frames || frames->empty() || sound.verdict.damaged || !sound.salvage.complete) return 0;
    // The oracle: SQLite's reading of the undamaged log.
    const Rows undamaged = sqlite_reads(wal);
    const std::size_t n = frames->size();
    const std::size_t target = pick % n;
    const CleanFrame& frame = (*frames)[target];
    const uint32_t page = be32(wal, 8);
    std::string damaged = wal;
    const auto flip = [&damaged](std::size_t at, int bit) {
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
    };
    // Whether the salvage must read everything.
    bool whole = true;
    // Whether the page of a frame that commits is damaged.
    bool commit_damaged = false;
    switch (kind) {
        case 1:  // a stored checksum; a later frame proves the frame
            flip(frame.offset + 16 + where % 8, (where / 8) % 8);
            whole = target + 1 < n;
            break;
        case 2:  // a salt
            flip(frame.offset + 8 + where % 8, (where / 8) % 8);
            break;
        case 3:  // the magic's low bit
            flip(3, 0);
            break;
        case 4:  // the page size's low bit
            flip(11, 0);
            break;
        case 5: {  // a commit past every page held
            uint64_t held = s.db.size() / page;
            std::vector<std::size_t> commits;
            for (std::size_t i = 0; i < n; ++i) {
                held = std::max<uint64_t>(held, (*frames)[i].page);
                if ((*frames)[i].commit_size != 0) commits.push_back(i);
            }
            if (commits.empty() || held >= 0xffff0000u) return 0;
            put32(damaged, (*frames)[commits[pick % commits.size()]].offset + 4,
                  static_cast<uint32_t>(held + 1 + where));
            reseal(damaged, false, true);
            break;
        }
        case 6:  // one bit of a page: lost, unless a later frame writes it again
            flip(frame.offset + 24 + (where * 61u) % page, where % 8);
            commit_damaged = frame.commit_size != 0;
            whole = false;
            break;
        default: {  // one bit of the page of each of several frames, or two swapped
            if ((flags & 32) != 0) {
                const std::size_t other = (target + 1 + where) % n;
                if (other == target) return 0;
                const std::size_t bytes = 24 + page;
                const CleanFrame& there = (*frames)[other];
                damaged.replace(frame.offset, bytes, wal, there.offset, bytes);
                damaged.replace(there.offset, bytes, wal, frame.offset, bytes);
                if (damaged == wal) return 0;  // two equal frames
                commit_damaged = frames->back().commit_size != 0;
                break;
            }
            const std::size_t count = 2 + where % 3;
            const std::size_t step = 1 + (where / 3) % 4;
            for (std::size_t k = 0; k < count && target + k * step < n; ++k) {
                const CleanFrame& hit = (*frames)[target + k * step];
                flip(hit.offset + 24 + (where * 61u + k * 131u) % page, (where + k) % 8);
                commit_damaged = commit_damaged || hit.commit_size != 0;
            }
            whole = false;
            break;
        }
    }
    const Judged got = judge(damaged);
    if (got.salvage.complete) {
        FUZZ_CHECK(got.salvage_rows.ok == undamaged.ok);
        FUZZ_CHECK(got.salvage_rows.rows == undamaged.rows);
    }
    if (!got.verdict.damaged) {
        const Rows sqlite_view = sqlite_reads(damaged);
        FUZZ_CHECK(sqlite_view.ok == undamaged.ok);
        FUZZ_CHECK(sqlite_view.rows == undamaged.rows);
    }
    if ((kind >= 3 && kind <= 5) || commit_damaged) FUZZ_CHECK(got.verdict.damaged);
    if (whole) FUZZ_CHECK(got.salvage.complete);
    return 0;
}
