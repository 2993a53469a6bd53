// The write-ahead log of real spool files, judged from its bytes: the states
// SQLite leaves behind are sound, damage that SQLite's recovery would turn
// into silently dropped transactions is not, and what a damaged log still
// holds can be read out.

#include "common/transport/wal_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class WalCheck : public TempHomeTest {
  protected:
    fs::path db(const std::string& id) const { return rookery_dir() / id / "spool.db"; }
    fs::path wal(const std::string& id) const { return rookery_dir() / id / "spool.db-wal"; }

    // A spool holding `count` waiting messages, "m1", "m2", …, each its own
    // transaction in the log.
    void spool(const std::string& id, int count) {
        for (int i = 1; i <= count; ++i) {
            ASSERT_TRUE(spool_message(id, "alice", "m" + std::to_string(i), rookery_dir()).ok());
        }
    }

    void overwrite(const std::string& id, std::size_t at, std::size_t length) {
        garble_file(wal(id), at, length);
    }

    // The bodies of the waiting rows that recovery reads out of the file
    // (as set aside) into the spool of `into`.
    std::vector<std::string> read_out(const std::string& id, const std::string& into) {
        auto stored = recover_waiting_rows(db(id), into, rookery_dir());
        EXPECT_TRUE(stored.ok()) << (stored.ok() ? "" : stored.error());
        std::vector<std::string> bodies;
        auto rows = peek_all(into, rookery_dir());
        for (const auto& row : rows.value()) bodies.push_back(row.body);
        return bodies;
    }
};

// What SQLite itself leaves behind is sound: no log, a log with committed
// transactions, frames left from an earlier use of the file after a
// checkpoint started it over (even damaged ones), a last frame cut short
// and a transaction that never committed.
TEST_F(WalCheck, StatesSqliteLeavesAreSound) {
    EXPECT_FALSE(sql::check_wal(db("none")).damaged);

    spool("two", 2);
    ASSERT_GE(wal_frames_in_use(read_file(wal("two"))).size(), 4u);
    EXPECT_FALSE(sql::check_wal(db("two")).damaged);

    // A checkpoint that started the log over: the frames after the new ones
    // are left from before and mean nothing. (Made by one connection that
    // keeps the log, as a long-lived one would.)
    spool("over", 1);
    {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db("over").c_str(), &h), SQLITE_OK);
        int persist = 1;
        sqlite3_file_control(h, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        sqlite3_db_config(h, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        for (const char* sql :
             {"INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'b', 1)",
              "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'c', 1)",
              "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'd', 1)",
              "PRAGMA wal_checkpoint(PASSIVE)",
              "INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'e', 1)"}) {
            EXPECT_EQ(sqlite3_exec(h, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        }
        sqlite3_close(h);
    }
    const std::string over = read_file(wal("over"));
    const auto in_use = wal_frames_in_use(over);
    const std::size_t page = wal_page_size(over);
    const std::size_t end_in_use = in_use.back().offset + 24 + page;
    ASSERT_GT(over.size(), end_in_use) << "no frames left from before the log started over";
    EXPECT_FALSE(sql::check_wal(db("over")).damaged);
    overwrite("over", end_in_use + 24 + 100, 8);
    EXPECT_FALSE(sql::check_wal(db("over")).damaged);

    // A writer that died in its last transaction: the last frame cut short,
    // or its commit frame never written and the frame before it half
    // written (its page not yet over the old bytes).
    spool("cut", 2);
    std::string cut = read_file(wal("cut"));
    const auto frames = wal_frames_in_use(cut);
    write_file(wal("cut"), cut.substr(0, frames.back().offset + 24 + 100));
    EXPECT_FALSE(sql::check_wal(db("cut")).damaged);
    const WalFrame& before_commit = frames[frames.size() - 2];
    ASSERT_FALSE(before_commit.commits);
    cut = cut.substr(0, before_commit.offset + 24 + page);
    cut[before_commit.offset + 24 + 10] ^= 0x5a;
    write_file(wal("cut"), cut);
    EXPECT_FALSE(sql::check_wal(db("cut")).damaged);
}

// Damage that SQLite's recovery would silently act on is told apart, and
// the messages are read out of the damaged log, also those that SQLite
// would drop with the frames after a damaged one.
TEST_F(WalCheck, DamageIsFoundAndWhatSurvivesIsReadOut) {
    struct Case {
        std::string name;
        // Where to overwrite, given the frames of the log in use.
        std::function<std::size_t(const std::vector<WalFrame>&)> where;
        std::size_t length;
        std::string why;
        std::vector<std::string> read;
    };
    const std::vector<Case> cases = {
        // A page of the first message's transaction, before its commit:
        // SQLite keeps neither message; both are read out.
        {"page", [](const auto& f) { return f[f.size() - 5].offset + 24 + 100; }, 8,
         "does not verify, so it and the", {"m1", "m2"}},
        // The page of the frame that commits the last transaction.
        {"commit", [](const auto& f) { return f.back().offset + 24 + 100; }, 8,
         "which commits a transaction", {"m1", "m2"}},
        // The salts of a frame in the middle: it seems to end the log.
        {"salt", [](const auto& f) { return f[f.size() - 3].offset + 8; }, 4,
         "frame(s) written after it", {"m1", "m2"}},
        // The log's own header (a salt): SQLite would ignore every frame;
        // they are read with a header rebuilt from them.
        {"header", [](const auto&) { return std::size_t{16}; }, 4, "header does not verify",
         {"m1", "m2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spool(c.name, 2);
        const auto frames = wal_frames_in_use(read_file(wal(c.name)));
        ASSERT_GE(frames.size(), 6u);
        ASSERT_TRUE(frames.back().commits);
        ASSERT_TRUE(frames[frames.size() - 4].commits);
        overwrite(c.name, c.where(frames), c.length);
        const auto verdict = sql::check_wal(db(c.name));
        EXPECT_TRUE(verdict.damaged);
        EXPECT_NE(verdict.why.find(c.why), std::string::npos) << verdict.why;
        const std::string log = read_file(wal(c.name));
        EXPECT_EQ(read_out(c.name, c.name + "-new"), c.read);
        EXPECT_EQ(read_file(wal(c.name)), log) << "reading out changed the damaged log";
    }
}

}  // namespace
}  // namespace rook::test
