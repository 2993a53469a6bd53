// Damaged spool files met by the built program: `doctor` finds them,
// `doctor --fix` sets them aside and reads back what they hold, saying so
// only when nothing was left behind, and `send` and `poll` name the repair
// instead of running on. Every file is a real spool made by the program,
// then damaged the way the reports found it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/transport/spool.h"
#include "common/transport/sqlite_conn.h"
#include "common/transport/wal_check.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

struct Doctor {
    int exit_code = -1;
    std::string out;
};

class StoreCheck : public TempHomeTest {
  public:
    fs::path dir(const std::string& id) const { return rookery_dir() / id; }
    fs::path db(const std::string& id) const { return dir(id) / "spool.db"; }
    fs::path wal(const std::string& id) const { return dir(id) / "spool.db-wal"; }

    void spool_two(const std::string& id) {
        for (const char* body : {"m1", "m2"}) {
            ASSERT_TRUE(spool_message(id, "alice", body, rookery_dir()).ok());
        }
    }

    // The log copied into the database file and emptied: the rows live in
    // the file alone.
    void into_file(const std::string& id) {
        auto conn = sql::Connection::open(db(id));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }

    Doctor doctor(bool fix) {
        std::vector<std::string> args = {"doctor"};
        if (fix) args.push_back("--fix");
        auto r = run_rook(args);
        return {r.exit_code, r.out};
    }

    ProcResult poll_once(const std::string& id) {
        RunOptions bounded;
        bounded.timeout_ms = 20000;
        return run_rook({"poll", id, "--once"}, bounded);
    }

    ProcResult send(const std::string& id, const std::string& body) {
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook({"send", id, "alice"}, opts);
    }

    // The entries of the perch directory whose names begin with `prefix`.
    std::vector<std::string> entries(const std::string& id, const std::string& prefix) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir(id))) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(prefix)) names.push_back(name);
        }
        return names;
    }
};

// Damage confined to a header: the log's (one bit of a salt, every frame
// intact), the database file's 16-byte magic text, part of page 1 (the
// schema's page header and cell pointers). Every row is read back, and the
// repair says Pass only because nothing was left behind.
TEST_F(StoreCheck, RowsBehindADamagedHeaderAreReadBack) {
    struct Case {
        std::string id;
        std::function<void(StoreCheck&, const std::string&)> damage;
    };
    const std::vector<Case> cases = {
        {"walsalt",
         [](StoreCheck& t, const std::string& id) {
             std::string log = read_file(t.wal(id));
             ASSERT_GE(wal_frames_in_use(log).size(), 4u);
             log[17] = char(log[17] ^ 0x01);
             write_file(t.wal(id), log);
         }},
        {"magic",
         [](StoreCheck& t, const std::string& id) {
             t.into_file(id);
             std::string bytes = read_file(t.db(id));
             bytes.replace(0, 16, std::string(16, 'x'));
             write_file(t.db(id), bytes);
         }},
        {"pageone",
         [](StoreCheck& t, const std::string& id) {
             t.into_file(id);
             garble_file(t.db(id), 100, 60);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        spool_two(c.id);
        c.damage(*this, c.id);
        auto found = doctor(false);
        EXPECT_EQ(found.exit_code, 1);
        EXPECT_NE(found.out.find("Fail  spool:" + c.id + "  damaged spool "), std::string::npos)
            << found.out;
        auto fixed = doctor(true);
        EXPECT_NE(fixed.out.find("Pass  spool:" + c.id + "  set the damaged spool aside as "),
                  std::string::npos)
            << fixed.out;
        EXPECT_NE(fixed.out.find("read 2 waiting message(s)"), std::string::npos) << fixed.out;
        EXPECT_EQ(poll_once(c.id).out, msg_line("alice", "m1") + "\n");
        EXPECT_EQ(poll_once(c.id).out, msg_line("alice", "m2") + "\n");
    }
    EXPECT_EQ(doctor(false).exit_code, 0);
}

// A repair that cannot read everything is a Fail that names the kept file:
// the messages table's root page garbled, a file that is no database at
// all, and a log whose later transaction names a database of 2^31 pages
// (its frame's checksum right). None aborts, and no scratch copy is left.
TEST_F(StoreCheck, RepairThatLeavesRowsBehindFailsAndNamesTheKeptFile) {
    spool_two("root");
    into_file("root");
    garble_file(db("root"), 4096, 8);

    ASSERT_TRUE(pending_count("notadb", rookery_dir()).ok());
    into_file("notadb");
    write_file(db("notadb"), std::string(8192, 'g'));

    spool_two("huge");
    std::string log = read_file(wal("huge"));
    const auto frames = wal_frames_in_use(log);
    ASSERT_GE(frames.size(), 6u);
    ASSERT_TRUE(frames.back().commits);
    ASSERT_TRUE(frames[frames.size() - 4].commits);
    // The last transaction's commit frame: page and database size 2^31 - 1,
    // every checksum from it on written as a writer would.
    const std::size_t last = frames.back().offset;
    for (std::size_t at : {last, last + 4}) {
        for (int i = 0; i < 4; ++i) log[at + i] = char(i == 0 ? 0x7f : 0xff);
    }
    reseal_wal(log, frames.size() - 1);
    // And the first transaction's first frame garbled, so the log is damaged.
    const std::size_t first = frames[frames.size() - 6].offset + 24 + 100;
    log[first] = char(log[first] ^ 0x5a);
    write_file(wal("huge"), log);
    {
        std::string image = read_file(db("huge"));
        const auto salvage = sql::apply_wal(image, log);
        EXPECT_FALSE(salvage.complete);
        EXPECT_NE(salvage.unread.find("more than a salvage builds"), std::string::npos)
            << salvage.unread;
    }

    auto fixed = doctor(true);
    EXPECT_EQ(fixed.exit_code, 1) << fixed.out;
    for (const std::string id : {"root", "notadb", "huge"}) {
        SCOPED_TRACE(id);
        const std::string head = "Fail  spool:" + id + "  set the damaged spool aside as ";
        const auto at = fixed.out.find(head);
        ASSERT_NE(at, std::string::npos) << fixed.out;
        const std::string line = fixed.out.substr(at, fixed.out.find('\n', at) - at);
        std::string kept;
        for (const auto& name : entries(id, "spool.db.damaged-")) {
            if (!name.ends_with("-wal") && !name.ends_with("-shm")) kept = name;
        }
        ASSERT_FALSE(kept.empty());
        EXPECT_NE(line.find("not all of it could be read"), std::string::npos) << line;
        EXPECT_NE(line.find("stays in " + (dir(id) / kept).string()), std::string::npos)
            << line;
        EXPECT_TRUE(entries(id, ".recover-").empty());
        EXPECT_TRUE(fs::is_regular_file(db(id)));
    }
    EXPECT_NE(fixed.out.find("more than a salvage builds"), std::string::npos) << fixed.out;
    EXPECT_EQ(doctor(false).exit_code, 0);
}

// A writer that died inside a transaction whose page cache spilled: SQLite
// wrote its frames early and rewrote one in place, so the uncommitted
// tail's checksums break. SQLite's recovery drops that tail and loses
// nothing, so the log is sound: doctor passes it, and send and poll use the
// spool as it is.
TEST_F(StoreCheck, UncommittedSpilledTransactionLeavesASoundLog) {
    spool_two("writer");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db("writer").c_str(), &h), SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(h, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    const std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ('x', '" +
                               std::string(3000, 'b') + "', 1)";
    for (const std::string& sql :
         std::vector<std::string>{"PRAGMA cache_size=2", "BEGIN", insert, insert, insert, insert,
                                  "UPDATE messages SET deferred = 1 WHERE from_id = 'x'"}) {
        ASSERT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    // The files as a writer killed now leaves them.
    fs::create_directories(dir("bob"));
    fs::copy_file(db("writer"), db("bob"));
    fs::copy_file(wal("writer"), wal("bob"));
    ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);

    const std::string log = read_file(wal("bob"));
    const auto frames = wal_frames_in_use(log);
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(frames.back().commits) << "the copied log holds no uncommitted tail";
    EXPECT_FALSE(sql::check_wal(db("bob")).damaged) << sql::check_wal(db("bob")).why;

    auto found = doctor(false);
    EXPECT_EQ(found.out.find("spool:bob"), std::string::npos) << found.out;
    auto sent = send("bob", "m3");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n");
    for (const char* body : {"m1", "m2", "m3"}) {
        EXPECT_EQ(poll_once("bob").out, msg_line("alice", body) + "\n");
    }
}

// A directory where the spool's shared-memory index or its drain lock
// belongs: doctor fails it and --fix sets it aside; until then poll ends at
// once with an error that names the repair, and so does a send that needs
// the spool.
TEST_F(StoreCheck, DirectoryInThePlaceOfASpoolFile) {
    for (const std::string name : {"spool.db-shm", "spool.lock"}) {
        SCOPED_TRACE(name);
        const std::string id = name == "spool.lock" ? "lockdir" : "shmdir";
        ASSERT_TRUE(spool_message(id, "alice", "m1", rookery_dir()).ok());
        fs::remove(dir(id) / name);
        fs::create_directory(dir(id) / name);

        auto found = doctor(false);
        EXPECT_EQ(found.exit_code, 1);
        EXPECT_NE(found.out.find("Fail  spool:" + id + "  " + (dir(id) / name).string() +
                                 " is a directory, not a file"),
                  std::string::npos)
            << found.out;
        auto polled = poll_once(id);
        EXPECT_EQ(polled.exit_code, 1);
        EXPECT_EQ(polled.out, "");
        EXPECT_NE(polled.err.find((dir(id) / name).string() + " is a directory"), std::string::npos)
            << polled.err;
        EXPECT_NE(polled.err.find("rook doctor --fix"), std::string::npos) << polled.err;
        if (name == "spool.db-shm") {
            auto sent = send(id, "m2");
            EXPECT_EQ(sent.exit_code, 1);
            EXPECT_NE(sent.err.find("rook doctor --fix"), std::string::npos) << sent.err;
        }

        auto fixed = doctor(true);
        EXPECT_NE(fixed.out.find("Pass  spool:" + id + "  " + (dir(id) / name).string() +
                                 " is a directory, not a file; set it aside as "),
                  std::string::npos)
            << fixed.out;
        EXPECT_TRUE(fs::is_directory(dir(id) / entries(id, name + ".damaged-").at(0)));
        EXPECT_EQ(poll_once(id).out, msg_line("alice", "m1") + "\n");
        EXPECT_EQ(doctor(false).exit_code, 0);
    }
}

// A damaged database file (its log sound): send fails and poll ends, both
// naming the repair, rather than failing without a way forward or waiting
// silently.
TEST_F(StoreCheck, DamagedDatabaseNamesTheRepair) {
    spool_two("bob");
    into_file("bob");
    garble_file(db("bob"), 4096, 8);  // the messages table's root page
    ASSERT_TRUE(pending_count("carol", rookery_dir()).ok());
    into_file("carol");
    write_file(db("carol"), std::string(8192, 'g'));
    for (const std::string id : {"bob", "carol"}) {
        SCOPED_TRACE(id);
        auto sent = send(id, "m3");
        EXPECT_EQ(sent.exit_code, 1);
        EXPECT_NE(sent.err.find("rook doctor --fix"), std::string::npos) << sent.err;
        auto polled = poll_once(id);
        EXPECT_EQ(polled.exit_code, 1);
        EXPECT_EQ(polled.out, "");
        EXPECT_NE(polled.err.find("rook doctor --fix"), std::string::npos) << polled.err;
    }
}

}  // namespace
}  // namespace rook::test
