/*
 * Builds perch directories and message spools on disk, so that a benchmark starts from a known
 * state. A perch is a directory with an info record and an empty ready file. Messages go in
 * through the spool's own functions, except for large backlogs, where later rows are inserted
 * directly with SQLite; that insert must match the spool's table.
 */
#include "bench_home.h"

#include <sqlite3.h>

#include <fstream>
#include <stdexcept>

#include "common/records/types.h"
#include "common/spool/spool.h"

namespace rook::bench {

namespace fs = std::filesystem;

namespace {

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void make_perch(const fs::path& rookery, const std::string& id, const std::string& session_id,
                std::uint32_t parent_pid) {
    fs::create_directories(rookery / id);
    const auto record = InfoJson::create(id, "listen", 999999, session_id, PerchState::Listener,
                                         parent_pid, std::nullopt);
    write_text(rookery / id / "info.json", record.to_json());
    write_text(rookery / id / "ready", "");
}

void prepare_hook_home(const fs::path& home) {
    const auto rookery = home / "rookery";
    for (int i = 1; i <= 20; ++i) {
        std::string n = std::to_string(i);
        if (i < 10) n.insert(0, 1, '0');
        // For i = 7 this makes p07 with session sess-07 and owner 4000007.
        make_perch(rookery, "p" + n, "sess-" + n, 4000000 + static_cast<std::uint32_t>(i));
    }
    for (int i = 0; i < 50; ++i) {
        if (!spool_message("p07", "peer", "old message " + std::to_string(i), rookery)) {
            throw std::runtime_error("cannot spool");
        }
    }
    if (!drain_all("p07", rookery)) throw std::runtime_error("cannot drain");
    // No error if the flag is already gone: remove then just returns false.
    fs::remove(rookery / "p07" / ".has-messages");
}

void fill_spool(const fs::path& rookery, const std::string& id, std::size_t count) {
    // The first insert goes through the spool itself, which creates the
    // file, its table and the flag; the rest are added in bulk.
    if (count == 0) return;
    if (!spool_message(id, "filler", "backlog 0", rookery)) {
        throw std::runtime_error("cannot spool");
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((rookery / id / "spool.db").c_str(), &db) != SQLITE_OK) {
        throw std::runtime_error("cannot open the spool");
    }
    // One transaction for all rows spares a commit for each insert.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                       "VALUES ('filler', ?1, strftime('%s','now'), 0, 0)",
                       -1, &st, nullptr);
    // Starts at 1 because "backlog 0" is already in: a count of 3 adds "backlog 1" and "backlog
    // 2".
    for (std::size_t i = 1; i < count; ++i) {
        const std::string body = "backlog " + std::to_string(i);
        // SQLITE_TRANSIENT makes SQLite copy the text, since body is gone after this round.
        sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_step(st);
        sqlite3_reset(st);
    }
    // Must come before the close: sqlite3_close refuses while a statement is unfinalized.
    sqlite3_finalize(st);
    // The result is kept and tested after the close, so a failed commit does not leave the
    // connection open.
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    if (rc != SQLITE_OK) throw std::runtime_error("cannot fill the spool");
}

}  // namespace rook::bench
