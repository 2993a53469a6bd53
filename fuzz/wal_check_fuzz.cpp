// The write-ahead log check and its salvage, judged by SQLite itself.
//
// Input: one byte of flags, then the bytes of a log written over a fixed
// spool database (pages of 512 bytes, made once at start-up). Flag 1
// recomputes the log header's checksum and flag 2 the chain of frame
// checksums (with this file's own checksum code), so that mutated headers,
// page numbers, commit sizes and pages reach the code as a writer would
// have written them.
//
// Invariants: the check and the salvage never crash or throw; a log that
// the check calls sound is one that SQLite's own recovery reads whole: the
// database SQLite opens with that log holds exactly the rows (and fails
// exactly where) the salvage's image does, and the salvage says it read
// every committed transaction.
//
// The seeds of fuzz/corpus/wal_check/ are written by this target itself:
//   ROOK_FUZZ_WAL_SEEDS=fuzz/corpus/wal_check build/fuzz/fuzz/fuzz_wal_check -runs=0

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/transport/wal_check.h"
#include "fuzz_check.h"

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

const Setup& setup() {
    static const Setup s = [] {
        Setup out;
        char tmpl[] = "/tmp/rook-fuzz-wal-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) std::abort();
        out.dir = tmpl;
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

// Writes the seeds: logs that SQLite itself leaves over the fixed database.
void write_seeds(const fs::path& out_dir) {
    const Setup& s = setup();
    struct Seed {
        const char* name;
        std::vector<std::string> committed;  // each its own transaction
        std::vector<std::string> open;       // one transaction, its log taken before COMMIT
        char flags;
    };
    const std::string big = "hex(randomblob(300))";
    const std::vector<Seed> seeds = {
        {"commits", {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm1', 2)",
                     "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'm2', 3)",
                     "UPDATE messages SET delivered = 1 WHERE id = 1"},
         {}, 0},
        {"overflow",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('b', " + big + " || " + big +
          ", 2)"},
         {}, 0},
        {"spilled_tail",
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'done', 2)"},
         {"PRAGMA cache_size=2", "BEGIN",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('c', " + big + ", 3)",
          "UPDATE messages SET delivered = 1 WHERE from_id = 'c'"},
         0},
        {"resealed", {"INSERT INTO messages (from_id, body, created_at) VALUES ('d', 'x', 2)"},
         {}, 3},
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
        write_all(out_dir / seed.name, std::string(1, seed.flags) + log);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setup();
    if (const char* dir = std::getenv("ROOK_FUZZ_WAL_SEEDS")) {
        write_seeds(dir);
        std::exit(0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Setup& s = setup();
    const uint8_t flags = data[0];
    std::string wal(reinterpret_cast<const char*>(data + 1), size - 1);
    reseal(wal, (flags & 1) != 0, (flags & 2) != 0);

    const rook::sql::WalVerdict verdict = rook::sql::judge_wal(wal, s.db.size());
    FUZZ_CHECK(verdict.damaged != verdict.why.empty());
    std::string image = s.db;
    const rook::sql::WalSalvage salvage = rook::sql::apply_wal(image, wal, kImageLimit);
    FUZZ_CHECK(salvage.complete == salvage.unread.empty());
    FUZZ_CHECK(image.size() <= std::max(s.db.size(), kImageLimit));
    if (verdict.damaged) return 0;
    // A forged database size past the salvage's limit: SQLite may read it.
    if (!salvage.complete && salvage.unread.find("more than a salvage builds") != std::string::npos) {
        return 0;
    }
    FUZZ_CHECK(salvage.complete);

    // What SQLite's recovery makes of the same log.
    const fs::path with_log = s.dir / "t.db";
    remove_files(with_log);
    write_all(with_log, s.db);
    fs::path log_file = with_log;
    log_file += "-wal";
    write_all(log_file, wal);
    const Rows sqlite_view = read_rows(with_log);
    const fs::path salvaged = s.dir / "s.db";
    remove_files(salvaged);
    write_all(salvaged, image);
    const Rows salvage_view = read_rows(salvaged);
    FUZZ_CHECK(sqlite_view.ok == salvage_view.ok);
    FUZZ_CHECK(sqlite_view.rows == salvage_view.rows);
    return 0;
}
