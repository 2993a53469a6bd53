#include "common/spool/spool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "common/home/paths.h"
#include "common/spool/row_checksum.h"
#include "common/spool/sqlite_conn.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class Spool : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }
    fs::path db(const std::string& id = "p") const { return rookery() / id / "spool.db"; }

    // Runs a statement directly on the file, as another writer would.
    void exec(const std::string& sql, const std::string& id = "p") {
        sqlite3* h = nullptr;
        ASSERT_EQ(sqlite3_open(db(id).c_str(), &h), SQLITE_OK);
        char* msg = nullptr;
        int rc = sqlite3_exec(h, sql.c_str(), nullptr, nullptr, &msg);
        EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "");
        sqlite3_free(msg);
        sqlite3_close(h);
    }

    std::vector<int64_t> delivered_column(const std::string& id = "p") {
        std::vector<int64_t> out;
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(db(id).c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h, "SELECT delivered FROM messages ORDER BY id", -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW) {
            out.push_back(sqlite3_column_int64(st, 0));
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
    // The text of column `col` of every row of `sql`, run on the file.
    std::vector<std::string> query_texts(const std::string& sql, const std::string& id = "p",
                                         int col = 0) {
        std::vector<std::string> out;
        sqlite3* h = nullptr;
        EXPECT_EQ(sqlite3_open(db(id).c_str(), &h), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(h);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, col);
            out.emplace_back(t != nullptr ? reinterpret_cast<const char*>(t) : "");
        }
        sqlite3_finalize(st);
        sqlite3_close(h);
        return out;
    }
};

TEST_F(Spool, FirstCountCreatesTheSpoolAndOpeningTwiceIsHarmless) {
    auto n = pending_count("fresh", rookery());
    ASSERT_TRUE(n);
    EXPECT_EQ(n.value(), 0);
    EXPECT_TRUE(fs::exists(db("fresh")));
    EXPECT_FALSE(fs::exists(rookery() / "fresh" / "info.json"));
    ASSERT_TRUE(pending_count("fresh", rookery()));
    exec(
        "INSERT INTO messages (from_id, body, created_at, delivered, deferred) VALUES "
        "('a', 'b', 1, 0, 0)",
        "fresh");
}

// Files of older releases: one from before delivered and deferred were
// added, and one made with the older seven-column table (its exact CREATE
// text) holding a row that release inserted. Each gains the columns it
// lacks; the checksum column only at this release's first insert, whose row
// carries a matching checksum while the older row keeps none; both rows
// drain.
TEST_F(Spool, OldFilesGainTheLaterColumns) {
    const std::vector<std::string> schemas = {
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'old', 1)",
        "CREATE TABLE IF NOT EXISTS messages (\n"
        "            id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "            from_id TEXT NOT NULL,\n"
        "            body TEXT NOT NULL,\n"
        "            created_at INTEGER NOT NULL,\n"
        "            ttl_seconds INTEGER NOT NULL DEFAULT 0,\n"
        "            delivered INTEGER NOT NULL DEFAULT 0,\n"
        "            deferred INTEGER NOT NULL DEFAULT 0\n"
        "        ); INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
        "VALUES ('a', 'old', 1, 0, 0)",
    };
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        const std::string id = "old" + std::to_string(i);
        fs::create_directories(rookery() / id);
        exec(schemas[i], id);
        auto rows = peek_all(id, rookery());
        ASSERT_TRUE(rows) << id;
        ASSERT_EQ(rows.value().size(), 1u) << id;
        EXPECT_EQ(rows.value()[0].body, "old");
        // A read adds no column.
        EXPECT_EQ(query_texts("SELECT count(*) FROM pragma_table_info('messages') "
                              "WHERE name = 'checksum'",
                              id),
                  std::vector<std::string>{"0"})
            << id;

        ASSERT_TRUE(spool_message(id, "b", "new", rookery())) << id;
        const auto created = query_texts("SELECT created_at FROM messages WHERE id = 2", id);
        ASSERT_EQ(created.size(), 1u) << id;
        EXPECT_EQ(query_texts("SELECT id || ' ' || coalesce(checksum, 'none') FROM messages "
                              "ORDER BY id",
                              id),
                  (std::vector<std::string>{
                      "1 none", "2 " + std::to_string(row_checksum(2, "b", "new",
                                                                   std::stoll(created[0]), 0, 0))}))
            << id;
        EXPECT_EQ(drain_all(id, rookery()).value(),
                  (std::vector<std::string>{"__REPLY_TO__:a\nold", "__REPLY_TO__:b\nnew"}))
            << id;
    }
}

// Spool files made before the index of waiting rows existed (with all
// seven columns, or before delivered and deferred were added) gain it at
// their next open, with their rows unchanged, and the waiting rows are then
// found through it rather than by scanning the history.
TEST_F(Spool, OldFilesGainTheIndexOfWaitingRows) {
    const std::vector<std::string> schemas = {
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT "
        "0, delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0); "
        "INSERT INTO messages (from_id, body, created_at, delivered) VALUES ('a', 'done', 1, 1), "
        "('a', 'waits', 2, 0)",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
        "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL "
        "DEFAULT 0); INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'waits', 2)",
    };
    for (std::size_t i = 0; i < schemas.size(); ++i) {
        const std::string id = "old" + std::to_string(i);
        fs::create_directories(rookery() / id);
        exec(schemas[i], id);
        EXPECT_TRUE(query_texts("SELECT name FROM sqlite_master WHERE type = 'index'", id).empty());
        auto rows = peek_all(id, rookery());
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows.value().size(), 1u);
        EXPECT_EQ(rows.value()[0].body, "waits");
        const auto indexes = query_texts(
            "SELECT sql FROM sqlite_master WHERE type = 'index' AND name = 'messages_waiting'", id);
        ASSERT_EQ(indexes.size(), 1u) << id;
        EXPECT_NE(indexes[0].find("WHERE delivered = 0"), std::string::npos) << indexes[0];
        std::string plan;
        for (const auto& line :
             query_texts("EXPLAIN QUERY PLAN SELECT id, from_id, body FROM messages WHERE "
                         "delivered = 0 ORDER BY id ASC",
                         id, 3)) {
            plan += line + "\n";
        }
        EXPECT_NE(plan.find("messages_waiting"), std::string::npos) << plan;
        EXPECT_EQ(query_texts("SELECT body FROM messages ORDER BY id", id).size(), i == 0 ? 2u : 1u);
    }
}

// A perch that nobody listens to is written by short connections only: its
// write-ahead log stays a few pages long however many messages arrive, and
// the messages are in the database file but for the last few.
TEST_F(Spool, TheLogOfAPerchWithNoListenerStaysSmall) {
    constexpr int kMessages = 150;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(spool_message("p", "a", "message " + std::to_string(i), rookery()));
    }
    std::error_code ec;
    const auto log_bytes = fs::file_size(rookery() / "p" / "spool.db-wal", ec);
    ASSERT_FALSE(ec);
    // At most a few dozen frames of 4 KiB pages.
    EXPECT_LT(log_bytes, std::uintmax_t{40} * (4096 + 24) + 32);
    EXPECT_EQ(pending_count("p", rookery()).value_or(-1), kMessages);
}

TEST_F(Spool, InsertsStoreTheirKindAndRaiseTheFlag) {
    ASSERT_TRUE(spool_message("p", "one", "hello", rookery()));
    ASSERT_TRUE(spool_message_deferred("p", "two", "world", rookery()));
    EXPECT_TRUE(fs::exists(rookery() / "p" / ".has-messages"));
    EXPECT_EQ(read_file(rookery() / "p" / ".has-messages"), "");
    EXPECT_EQ(pending_count("p", rookery()).value(), 2);
    EXPECT_EQ(pending_count_non_deferred("p", rookery()).value(), 1);

    auto rows = peek_all("p", rookery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 2u);
    EXPECT_EQ(rows.value()[0].from_id, "one");
    EXPECT_EQ(rows.value()[1].body, "world");
    EXPECT_LT(rows.value()[0].id, rows.value()[1].id);
    EXPECT_LE(std::abs(rows.value()[0].created_at - static_cast<int64_t>(time(nullptr))), 5);
    // Peeking marks nothing.
    EXPECT_EQ(peek_all("p", rookery()).value().size(), 2u);
}

TEST_F(Spool, DrainsRenderMarkAndRespectDeferral) {
    ASSERT_TRUE(spool_message_deferred("p", "", "deferred-body", rookery()));
    ASSERT_TRUE(spool_message("p", "s", "normal", rookery()));
    ASSERT_TRUE(spool_message("p", "", "anon", rookery()));

    auto non_deferred = drain_non_deferred("p", rookery());
    ASSERT_TRUE(non_deferred);
    EXPECT_EQ(non_deferred.value(), (std::vector<std::string>{"__REPLY_TO__:s\nnormal", "anon"}));
    auto left = peek_all("p", rookery());
    ASSERT_EQ(left.value().size(), 1u);
    EXPECT_EQ(left.value()[0].body, "deferred-body");
    EXPECT_TRUE(drain_non_deferred_with_metadata("p", rookery()).value().empty());

    EXPECT_EQ(drain_all("p", rookery()).value(), std::vector<std::string>{"deferred-body"});
    EXPECT_TRUE(drain_all("p", rookery()).value().empty());
    EXPECT_EQ(delivered_column(), (std::vector<int64_t>{1, 1, 1}));
}

TEST_F(Spool, MetadataDrainAndSingleDrain) {
    ASSERT_TRUE(spool_message_deferred("p", "x", "[WORKING_PERCH_NOTICE] noise", rookery()));
    ASSERT_TRUE(spool_message("p", " ", "real-message", rookery()));
    auto meta = drain_non_deferred_with_metadata("p", rookery());
    ASSERT_TRUE(meta);
    ASSERT_EQ(meta.value().size(), 1u);
    EXPECT_EQ(meta.value()[0].from_id, " ");
    EXPECT_EQ(meta.value()[0].body, "real-message");

    ASSERT_TRUE(spool_message("p", "a", "later", rookery()));
    // drain_one takes the lowest waiting id, deferred or not.
    auto one = drain_one("p", rookery());
    ASSERT_TRUE(one);
    EXPECT_EQ(one.value(), "__REPLY_TO__:x\n[WORKING_PERCH_NOTICE] noise");
    EXPECT_EQ(delivered_column(), (std::vector<int64_t>{1, 1, 0}));
    EXPECT_EQ(drain_one("p", rookery()).value(), "__REPLY_TO__:a\nlater");
    EXPECT_EQ(drain_one("p", rookery()).value(), std::nullopt);
}

// Rows stored by another writer with values of the wrong type: each read
// skips what it cannot read and leaves it waiting; only the reads that need
// created_at care about its type.
TEST_F(Spool, RowsOfWrongTypesAreSkippedByTheReadsThatNeedThem) {
    ASSERT_TRUE(pending_count("p", rookery()));
    exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', 'odd-time', 'soon')");
    exec("INSERT INTO messages (from_id, body, created_at) VALUES ('a', X'6869', 1)");
    EXPECT_TRUE(peek_all("p", rookery()).value().empty());
    EXPECT_TRUE(drain_non_deferred_with_metadata("p", rookery()).value().empty());
    EXPECT_EQ(drain_non_deferred("p", rookery()).value(),
              std::vector<std::string>{"__REPLY_TO__:a\nodd-time"});
    EXPECT_EQ(delivered_column(), (std::vector<int64_t>{1, 0}));
    EXPECT_EQ(drain_one("p", rookery()).value(), std::nullopt);
    EXPECT_EQ(pending_count("p", rookery()).value(), 1);
}

TEST_F(Spool, MarkDeliveredIsAllOrNothing) {
    EXPECT_TRUE(mark_delivered("never", {}, rookery()));
    EXPECT_FALSE(fs::exists(rookery() / "never"));

    ASSERT_TRUE(spool_message("p", "a", "first", rookery()));
    ASSERT_TRUE(spool_message("p", "a", "second", rookery()));
    auto rows = peek_all("p", rookery()).value();
    ASSERT_TRUE(mark_delivered("p", {rows[0].id, 99999}, rookery()));
    auto left = peek_all("p", rookery()).value();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].body, "second");
}

TEST_F(Spool, ExpiredRowsArePurgedByReadsNotCounted) {
    ASSERT_TRUE(pending_count("p", rookery()));
    int64_t now = time(nullptr);
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'old', " +
         std::to_string(now - 20) + ", 10)");
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'edge', " +
         std::to_string(now + 30) + ", -1)");
    EXPECT_EQ(pending_count("p", rookery()).value(), 1);
    auto rows = peek_all("p", rookery()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "edge");
    EXPECT_EQ(delivered_column().size(), 1u);  // the expired row is gone
}

// Rows are stored with the program's clock, and lifetimes are judged by it:
// with the clock fixed, a spool holds the same times on every run.
TEST_F(Spool, TimesComeFromTheProgramsClock) {
    const int64_t at = 1718092800;  // 2024-06-11T08:00:00Z, long before this machine's now
    FixedClock fixed(at);
    ASSERT_TRUE(spool_message("p", "a", "fixed", rookery()));
    EXPECT_EQ(query_texts("SELECT created_at FROM messages"),
              std::vector<std::string>{std::to_string(at)});
    EXPECT_EQ(query_texts("SELECT checksum FROM messages"),
              std::vector<std::string>{std::to_string(row_checksum(1, "a", "fixed", at, 0, 0))});
    // Ran out by the fixed clock; still alive by it (though long gone by
    // the system's).
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'old', " +
         std::to_string(at - 20) + ", 10)");
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', 'alive', " +
         std::to_string(at - 5) + ", 10)");
    EXPECT_EQ(pending_count("p", rookery()).value(), 2);
    auto rows = peek_all("p", rookery()).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].body, "fixed");
    EXPECT_EQ(rows[1].body, "alive");
    EXPECT_EQ(delivered_column().size(), 2u);  // the row that ran out is gone
}

TEST_F(Spool, RefusesIdsThatAreNotPlainNames) {
    for (std::string id : std::vector<std::string>{"", ".", "..", "a/b", "..\\x", "c:x",
                                                   std::string(65, 'a'), "sp ace"}) {
        EXPECT_FALSE(spool_message(id, "a", "b", rookery())) << id;
        EXPECT_FALSE(pending_count(id, rookery())) << id;
    }
    EXPECT_FALSE(fs::exists(home() / "a"));
    // A Psyche's id is its Self's id with "-psyche" appended.
    EXPECT_TRUE(spool_message(std::string(64, 'a') + "-psyche", "a", "b", rookery()));
}

// A repair stores the rows it read back with the ids and columns they were
// stored with, each checksum as it was (none for a row an older release
// stored). A row a sender stored in the fresh spool while the repair ran
// keeps its message and moves after every id the old spool held, its
// checksum made again for its new id, and the id sequence covers it: later
// inserts go above every id. A row whose checksum does not match its values
// is refused, and nothing is stored.
TEST_F(Spool, RestoredRowsKeepTheirIdsAndARowStoredMeanwhileMovesAfterThem) {
    ASSERT_TRUE(spool_message("p", "carol", "stored meanwhile", rookery()));
    exec("UPDATE messages SET created_at = 77, checksum = " +
         std::to_string(row_checksum(1, "carol", "stored meanwhile", 77, 0, 0)));
    const int64_t three = row_checksum(3, "alice", "three", 1000, 0, 0);
    const std::vector<KeptSpoolRow> rows = {{3, "alice", "three", 1000, 0, false, three},
                                            {7, "bob", "seven", 2000, 3600, true, std::nullopt}};
    ASSERT_FALSE(
        restore_spool_rows("p", {{5, "eve", "altered", 1000, 0, false, three}}, 9, rookery()));
    ASSERT_TRUE(restore_spool_rows("p", rows, 9, rookery()));
    EXPECT_EQ(
        query_texts("SELECT id || ' ' || from_id || ' ' || body || ' ' || created_at || ' ' "
                    "|| ttl_seconds || ' ' || deferred || ' ' || delivered || ' ' || "
                    "coalesce(checksum, 'none') FROM messages ORDER BY id"),
        (std::vector<std::string>{
            "3 alice three 1000 0 0 0 " + std::to_string(three), "7 bob seven 2000 3600 1 0 none",
            "10 carol stored meanwhile 77 0 0 0 " +
                std::to_string(row_checksum(10, "carol", "stored meanwhile", 77, 0, 0))}));
    EXPECT_EQ(query_texts("SELECT seq FROM sqlite_sequence WHERE name = 'messages'"),
              std::vector<std::string>{"10"});
    ASSERT_TRUE(spool_message("p", "dave", "later", rookery()));
    EXPECT_EQ(query_texts("SELECT id FROM messages WHERE body = 'later'"),
              std::vector<std::string>{"11"});
}

// Every way a new row is stored (one send, a deferred one, several in one
// transaction, a listener's kept connection) gives it the id the table's
// AUTOINCREMENT would give: past a sequence that withdrawn rows left above
// the last row, and past the last row when the sequence lags behind it. It
// stores `delivered` 0 and the checksum row_checksum makes of its values,
// as rows stored before were; at the highest id there is, nothing is
// stored.
TEST_F(Spool, NewRowsTakeTheNextIdAndTheChecksumOfTheirValues) {
    ASSERT_TRUE(spool_message("p", "a", "first", rookery()));
    exec("UPDATE sqlite_sequence SET seq = 40 WHERE name = 'messages'");
    ASSERT_TRUE(spool_message_deferred("p", "b", "deferred", rookery()));
    ASSERT_TRUE(spool_messages("p", "c", {"many 1", std::string(5000, 'm')}, rookery()));
    exec("INSERT INTO messages (id, from_id, body, created_at) VALUES (60, 'x', 'y', 1)");
    exec("UPDATE sqlite_sequence SET seq = 2 WHERE name = 'messages'");
    {
        auto kept = KeptSpool::open("p", rookery());
        ASSERT_TRUE(kept) << kept.error();
        auto id = kept.value().insert("d", "kept");
        ASSERT_TRUE(id) << id.error();
        EXPECT_EQ(id.value(), 61);
    }
    const auto rows = query_texts(
        "SELECT id || '|' || from_id || '|' || body || '|' || created_at || '|' || ttl_seconds "
        "|| '|' || delivered || '|' || deferred || '|' || coalesce(checksum, 'none') FROM "
        "messages WHERE id != 60 ORDER BY id");
    std::vector<std::string> ids;
    for (const auto& row : rows) {
        std::vector<std::string> v;
        std::size_t from = 0;
        for (std::size_t bar; (bar = row.find('|', from)) != std::string::npos; from = bar + 1) {
            v.push_back(row.substr(from, bar - from));
        }
        v.push_back(row.substr(from));
        ASSERT_EQ(v.size(), 8u) << row;
        ids.push_back(v[0]);
        EXPECT_EQ(v[4], "0") << row;
        EXPECT_EQ(v[5], "0") << row;
        EXPECT_EQ(v[7], std::to_string(row_checksum(std::stoll(v[0]), v[1], v[2], std::stoll(v[3]),
                                                    0, std::stoll(v[6]))))
            << row;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"1", "41", "42", "43", "61"}));
    EXPECT_EQ(query_texts("SELECT deferred FROM messages WHERE id = 41"),
              std::vector<std::string>{"1"});

    exec("INSERT INTO messages (id, from_id, body, created_at) VALUES (9223372036854775807, 'x', "
         "'top', 1)");
    const auto full = spool_message("p", "a", "no room", rookery());
    ASSERT_FALSE(full);
    EXPECT_NE(full.error().find("full"), std::string::npos) << full.error();
    EXPECT_EQ(query_texts("SELECT count(*) FROM messages WHERE body = 'no room'"),
              std::vector<std::string>{"0"});
}

// A sequence row that an outside edit left as another type than an
// integer (a text, a real) or took away still gives the next row the id
// AUTOINCREMENT gives, stored with the checksum of that id.
TEST_F(Spool, ASequenceOfAnotherTypeStillGivesTheSumOfTheIdGiven) {
    struct Case {
        std::string edit;
        std::string id;
    };
    ASSERT_TRUE(spool_message("p", "a", "first", rookery()));
    for (const Case& c : std::vector<Case>{
             {"UPDATE sqlite_sequence SET seq = '70' WHERE name = 'messages'", "71"},
             {"UPDATE sqlite_sequence SET seq = 80.0 WHERE name = 'messages'", "81"},
             {"DELETE FROM sqlite_sequence", "82"},
             {"UPDATE sqlite_sequence SET seq = NULL WHERE name = 'messages'", "83"}}) {
        exec(c.edit);
        const std::string body = "after " + c.edit;
        ASSERT_TRUE(spool_message("p", "a", body, rookery())) << c.edit;
        const auto rows = query_texts("SELECT id || ' ' || created_at || ' ' || checksum FROM "
                                      "messages WHERE id = (SELECT max(id) FROM messages)");
        ASSERT_EQ(rows.size(), 1u) << c.edit;
        std::istringstream row(rows[0]);
        int64_t id = 0, created = 0, sum = 0;
        row >> id >> created >> sum;
        EXPECT_EQ(std::to_string(id), c.id) << c.edit;
        EXPECT_EQ(sum, row_checksum(id, "a", body, created, 0, 0)) << c.edit;
    }
}

// A default of the schema turned by damage (`delivered ... DEFAULT 1`, one
// flipped bit of the schema text) cannot make a new message read as
// delivered: every insert names the column with its value.
TEST_F(Spool, ATurnedDefaultCannotHideANewMessage) {
    ASSERT_TRUE(spool_message("p", "a", "before", rookery()));
    exec("PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'delivered "
         "INTEGER NOT NULL DEFAULT 0', 'delivered INTEGER NOT NULL DEFAULT 1') WHERE name = "
         "'messages'; PRAGMA writable_schema = OFF");
    ASSERT_EQ(query_texts("SELECT dflt_value FROM pragma_table_info('messages') WHERE name = "
                          "'delivered'"),
              std::vector<std::string>{"1"});
    ASSERT_TRUE(spool_message("p", "a", "after", rookery()));
    {
        auto kept = KeptSpool::open("p", rookery());
        ASSERT_TRUE(kept);
        ASSERT_TRUE(kept.value().insert("b", "pushed"));
    }
    EXPECT_EQ(drain_all("p", rookery()).value(),
              (std::vector<std::string>{"__REPLY_TO__:a\nbefore", "__REPLY_TO__:a\nafter",
                                        "__REPLY_TO__:b\npushed"}));
}

// A deleted message leaves none of its bytes in the spool's files: the
// purge of a row whose lifetime ran out and the withdrawal of a pushed
// message overwrite what they delete (a long text's overflow pages too),
// whatever SQLite's build defaults to. A delete on a connection that does
// not shows that the files are read where the bytes would lie.
TEST_F(Spool, DeletedMessagesLeaveNoBytesInTheFiles) {
    const auto in_files = [&](const std::string& text) {
        {
            auto conn = sql::Connection::open(db());
            EXPECT_TRUE(conn);
            if (conn) conn.value().truncate_wal();
        }
        std::string bytes = read_file(db());
        std::error_code ec;
        if (fs::exists(rookery() / "p" / "spool.db-wal", ec)) {
            bytes += read_file(rookery() / "p" / "spool.db-wal");
        }
        return bytes.find(text) != std::string::npos;
    };
    const std::string plain = "plain-deleted-" + std::string(40, 'p');
    const std::string purged = "purged-" + std::string(40, 'u');
    const std::string withdrawn = "withdrawn-" + std::string(40, 'w');
    const std::string long_one = "long-" + std::string(9000, 'l');
    ASSERT_TRUE(spool_message("p", "a", "stays", rookery()));

    // The control: a delete that leaves its bytes.
    ASSERT_TRUE(spool_message("p", "a", plain, rookery()));
    {
        auto conn = sql::Connection::open(db());
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn.value().exec("PRAGMA secure_delete=OFF"));
        ASSERT_TRUE(conn.value().exec("DELETE FROM messages WHERE body LIKE 'plain-deleted-%'"));
    }
    EXPECT_TRUE(in_files(plain));

    const int64_t now = time(nullptr);
    exec("INSERT INTO messages (from_id, body, created_at, ttl_seconds) VALUES ('a', '" + purged +
         "', " + std::to_string(now - 20) + ", 10), ('a', '" + long_one + "', " +
         std::to_string(now - 20) + ", 10)");
    ASSERT_TRUE(in_files(purged));
    // A long text lies on overflow pages, a page's worth of it in one run.
    const std::string long_run(2000, 'l');
    ASSERT_TRUE(in_files(long_run));
    ASSERT_EQ(peek_all("p", rookery()).value().size(), 1u);  // purges
    EXPECT_FALSE(in_files(purged));
    EXPECT_FALSE(in_files(long_run));

    {
        auto kept = KeptSpool::open("p", rookery());
        ASSERT_TRUE(kept);
        auto id = kept.value().insert("a", withdrawn);
        ASSERT_TRUE(id);
        ASSERT_TRUE(kept.value().remove(id.value()));
    }
    EXPECT_FALSE(in_files(withdrawn));
    EXPECT_EQ(drain_all("p", rookery()).value(), std::vector<std::string>{"__REPLY_TO__:a\nstays"});
}

TEST_F(Spool, HandoverMarksOnlyWhatWasHandedOut) {
    ASSERT_TRUE(spool_message("p", "a", "one", rookery()));
    ASSERT_TRUE(spool_message("p", "b", "two", rookery()));
    auto refused = handover_rows("p", rookery(), DrainScope::NonDeferred, 1,
                                 [](const std::vector<SpoolRow>&) { return false; });
    EXPECT_FALSE(refused);
    EXPECT_EQ(pending_count("p", rookery()).value(), 2);

    std::vector<std::string> seen;
    auto taken = handover_rows("p", rookery(), DrainScope::NonDeferred, 1,
                               [&](const std::vector<SpoolRow>& rows) {
                                   for (const auto& r : rows) seen.push_back(r.body);
                                   return true;
                               });
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken.value(), 1u);
    EXPECT_EQ(seen, std::vector<std::string>{"one"});

    auto from_b =
        handover_rows_from("p", rookery(), "b", 0, [&](const std::vector<SpoolRow>& rows) {
            for (const auto& r : rows) seen.push_back(r.body);
            return true;
        });
    EXPECT_EQ(from_b.value(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    auto none = handover_rows("p", rookery(), DrainScope::All, 0, [](const std::vector<SpoolRow>&) {
        ADD_FAILURE() << "called without rows";
        return true;
    });
    EXPECT_EQ(none.value(), 0u);
}

// Two drainers of one spool (a listener taking rows one at a time and a
// hook taking them all at once) running against a writer: every row is
// handed out exactly once. They take turns in a tight loop, so on a loaded
// machine a drain may wait its whole limit for the other's lock: it then
// took nothing and says so, which is no failure.
TEST_F(Spool, ConcurrentDrainersNeverShareARow) {
    constexpr int kRows = 200;
    std::atomic<bool> writing{true};
    std::mutex seen_mutex;
    std::vector<std::string> seen;
    auto record = [&](const std::vector<std::string>& bodies) {
        std::lock_guard<std::mutex> lock(seen_mutex);
        seen.insert(seen.end(), bodies.begin(), bodies.end());
    };
    std::thread writer([&] {
        for (int i = 0; i < kRows; ++i) {
            EXPECT_TRUE(spool_message("p", "w", "m" + std::to_string(i), rookery()));
        }
        writing = false;
    });
    std::thread one_by_one([&] {
        while (writing || pending_count("p", rookery()).value_or(1) > 0) {
            auto r = handover_rows("p", rookery(), DrainScope::NonDeferred, 1,
                                   [&](const std::vector<SpoolRow>& rows) {
                                       std::vector<std::string> b;
                                       for (const auto& row : rows) b.push_back(row.body);
                                       record(b);
                                       return true;
                                   });
            if (!r) {
                EXPECT_EQ(r.error(), DRAIN_LOCK_BUSY);
            }
        }
    });
    std::thread all_at_once([&] {
        while (writing || pending_count("p", rookery()).value_or(1) > 0) {
            auto r = drain_all("p", rookery());
            if (!r) {
                EXPECT_EQ(r.error(), DRAIN_LOCK_BUSY);
            } else {
                std::vector<std::string> bodies;
                for (const auto& text : r.value())
                    bodies.push_back(text.substr(text.find('\n') + 1));
                record(bodies);
            }
        }
    });
    writer.join();
    one_by_one.join();
    all_at_once.join();
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kRows));
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kRows));
}

}  // namespace
}  // namespace rook::test
