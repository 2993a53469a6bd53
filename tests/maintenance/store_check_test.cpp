// Damaged spool files met by the built program: `doctor` finds them,
// `doctor --fix` sets them aside and reads back what they hold, saying so
// only when nothing was left behind, and `send` and `poll` name the repair
// instead of running on. Every file is a real spool made by the program,
// then damaged the way the reports found it.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <regex>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/recovery/wal_salvage.h"
#include "common/spool/row_checksum.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/spool/wal_check.h"
#include "common/transport/registry.h"
#include "platform/disk_space.h"
#include "support/msg_support.h"
#include "support/test_env.h"
#include "support/traced_rook.h"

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

    // The bodies of the rows waiting in the spool of `id`, in id order.
    std::vector<std::string> waiting(const std::string& id) {
        std::vector<std::string> bodies;
        auto rows = peek_all(id, rookery_dir());
        EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error());
        if (rows.ok()) {
            for (const auto& row : rows.value()) bodies.push_back(row.body);
        }
        return bodies;
    }

    // The bodies of the rows that SQLite itself reads waiting, in id order,
    // from a copy of the spool of `id` (its file and log as they are now).
    std::vector<std::string> waiting_in_copy(const std::string& id) {
        return test::bodies_sqlite_reads(db(id), wal(id), home() / ("copy-of-" + id),
                                         /*waiting_only=*/true);
    }

    Doctor doctor_with(bool fix, const RunOptions& opts) {
        std::vector<std::string> args = {"doctor"};
        if (fix) args.push_back("--fix");
        auto r = run_rook(args, opts);
        return {r.exit_code, r.out};
    }

    // A spool of 60 delivered messages, then `waiting` more sent by the
    // built program to the perch, which has no listener: they wait. The
    // log is copied into the file and one leaf page of delivered messages
    // zeroed (a send does not notice it, SQLite's check does). The highest
    // id given.
    int64_t spool_with_a_lost_page(const std::string& id, int waiting) {
        for (int i = 1; i <= 60; ++i) {
            EXPECT_TRUE(spool_message(id, "alice",
                                      "old " + std::to_string(i) + " " + std::string(900, 'o'),
                                      rookery_dir())
                            .ok());
        }
        EXPECT_TRUE(drain_all(id, rookery_dir()).ok());
        for (int i = 1; i <= waiting; ++i) {
            EXPECT_EQ(send(id, "w" + std::to_string(i)).exit_code, 0);
        }
        into_file(id);
        std::string bytes = read_file(db(id));
        const std::size_t page = (std::size_t{static_cast<unsigned char>(bytes[16])} << 8) |
                                 static_cast<unsigned char>(bytes[17]);
        const std::size_t at = bytes.find("old 3 ");
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos) {
            std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(at / page * page), page, '\0');
            write_file(db(id), bytes);
        }
        return 60 + waiting;
    }

    // Every message `poll --once` shows, one at a time, until none waits.
    std::vector<std::string> shown_until_none(const std::string& id) {
        std::vector<std::string> shown;
        for (int i = 0; i < 500; ++i) {
            // `poll --once` waits for a message when none waits.
            auto left = pending_count(id, rookery_dir());
            EXPECT_TRUE(left.ok());
            if (!left.ok() || left.value() == 0) break;
            const auto polled = poll_once(id);
            EXPECT_EQ(polled.exit_code, 0) << polled.err;
            if (polled.out.empty() || polled.exit_code != 0) break;
            shown.push_back(polled.out);
        }
        return shown;
    }

    // The set-aside spool files of `id` (its database files alone).
    std::vector<fs::path> set_aside_files(const std::string& id) {
        std::vector<fs::path> files;
        for (const auto& name : entries(id, "spool.db.damaged-")) {
            if (!name.ends_with("-wal") && !name.ends_with("-shm") &&
                !name.ends_with(".read-out") && !name.ends_with(".unfinished")) {
                files.push_back(dir(id) / name);
            }
        }
        return files;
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

// Flips one bit of the log of `id` at `at`.
void flip_log_bit(StoreCheck& t, const std::string& id, std::size_t at) {
    std::string log = read_file(t.wal(id));
    ASSERT_GT(log.size(), at);
    log[at] = char(log[at] ^ 0x01);
    write_file(t.wal(id), log);
}

// Damage confined to a header: the log's (one bit of a salt, of the magic
// number or of the page size, every frame intact), a frame's (one bit of the
// stored checksum of the frame before the last commit, whose own checksum
// runs on from the true sum; one bit of the last commit frame's salt; a
// commit that names a database of more pages than were ever written), the
// database file's 16-byte magic text, part of page 1 (the schema's page
// header and cell pointers). SQLite's recovery would drop every frame or the
// last transaction, or take the database to be that long; doctor finds each,
// every row is read back, and the repair says Pass only because nothing was
// left behind.
TEST_F(StoreCheck, RowsBehindADamagedHeaderAreReadBack) {
    struct Case {
        std::string id;
        std::function<void(StoreCheck&, const std::string&)> damage;
    };
    const auto last_frames = [](StoreCheck& t, const std::string& id) {
        const auto frames = wal_frames_in_use(read_file(t.wal(id)));
        EXPECT_GE(frames.size(), 4u);
        EXPECT_TRUE(frames.back().commits);
        EXPECT_FALSE(frames[frames.size() - 2].commits);
        return frames;
    };
    const std::vector<Case> cases = {
        {"walsalt",
         [](StoreCheck& t, const std::string& id) {
             ASSERT_GE(wal_frames_in_use(read_file(t.wal(id))).size(), 4u);
             flip_log_bit(t, id, 17);
         }},
        {"walmagic", [](StoreCheck& t, const std::string& id) { flip_log_bit(t, id, 3); }},
        {"walpagesize", [](StoreCheck& t, const std::string& id) { flip_log_bit(t, id, 11); }},
        {"framesum",
         [&](StoreCheck& t, const std::string& id) {
             const auto frames = last_frames(t, id);
             flip_log_bit(t, id, frames[frames.size() - 2].offset + 16 + 3);
         }},
        {"commitsalt",
         [&](StoreCheck& t, const std::string& id) {
             flip_log_bit(t, id, last_frames(t, id).back().offset + 8 + 3);
         }},
        {"commitsize",
         [&](StoreCheck& t, const std::string& id) {
             const auto frames = last_frames(t, id);
             std::string log = read_file(t.wal(id));
             const std::size_t at = frames.back().offset + 4;
             for (int i = 0; i < 4; ++i) log[at + i] = char(i == 2 ? 0x03 : 0);  // 768 pages
             reseal_wal(log, frames.size() - 1);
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

    // Cut to one byte, which SQLite reads as an empty database.
    spool_two("cut");
    into_file("cut");
    write_file(db("cut"), read_file(db("cut")).substr(0, 1));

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
    for (const std::string id : {"root", "notadb", "huge", "cut"}) {
        SCOPED_TRACE(id);
        const std::string head = "Fail  spool:" + id + "  set the damaged spool aside as ";
        const auto at = fixed.out.find(head);
        ASSERT_NE(at, std::string::npos) << fixed.out;
        const std::string line = fixed.out.substr(at, fixed.out.find('\n', at) - at);
        std::string kept;
        for (const auto& name : entries(id, "spool.db.damaged-")) {
            if (!name.ends_with("-wal") && !name.ends_with("-shm") &&
                !name.ends_with(".read-out")) {
                kept = name;
            }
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

// A damaged log over a spool whose older rows live in the file: the repair
// keeps, for every row, the newest state a copy shows. What the log still
// holds comes back, a row that the log marks delivered or withdrawn stays
// so, and the rows left waiting are exactly those SQLite reads from an
// undamaged copy of the same file and log. Pass only when the log was read
// whole (its lost page written again by a later frame).
TEST_F(StoreCheck, RepairKeepsTheNewestStateOfEveryRow) {
    struct Case {
        std::string id;
        std::function<void(StoreCheck&, const std::string&)> make;
        // The frame whose page gets one bit flipped.
        std::function<std::size_t(const std::vector<WalFrame>&)> frame;
        std::vector<std::string> waiting;  // as SQLite reads the undamaged copy
        bool all_read;
    };
    // The first frame that does not commit and whose page a later frame
    // writes again; and the last frame that does not commit.
    const auto rewritten_later = [](const std::vector<WalFrame>& frames) {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (frames[i].commits) continue;
            for (std::size_t j = i + 1; j < frames.size(); ++j) {
                if (frames[j].page == frames[i].page) return i;
            }
        }
        return frames.size();
    };
    const auto last_not_committing = [](const std::vector<WalFrame>& frames) {
        for (std::size_t i = frames.size(); i-- > 0;) {
            if (!frames[i].commits) return i;
        }
        return frames.size();
    };
    const auto bodies = [](int from, int to) {
        std::vector<std::string> out;
        for (int i = from; i <= to; ++i) out.push_back("m" + std::to_string(i));
        return out;
    };
    // Messages m1..m3 in the file; then m2 withdrawn by the listener that
    // stored it and m4 stored, in the log alone.
    const auto withdrawn = [](StoreCheck& t, const std::string& id) {
        const std::string src = id + "-src";
        for (const char* body : {"m1", "m2", "m3"}) {
            ASSERT_TRUE(spool_message(src, "alice", body, rookery_dir()).ok());
        }
        t.into_file(src);
        auto kept = KeptSpool::open(src, rookery_dir());
        ASSERT_TRUE(kept.ok()) << kept.error();
        auto rows = peek_all(src, rookery_dir());
        ASSERT_TRUE(rows.ok());
        ASSERT_TRUE(kept.value().remove(rows.value().at(1).id).ok());
        ASSERT_TRUE(kept.value().insert("alice", "m4").ok());
        // The files as the listener leaves them when killed now (its end
        // would empty the log).
        fs::create_directories(t.dir(id));
        fs::copy_file(t.db(src), t.db(id));
        fs::copy_file(t.wal(src), t.wal(id));
    };
    const std::vector<Case> cases = {
        // 40 messages printed by a streaming listener, which empties its
        // log as it goes and at its end (SIGTERM), then 10 queued: the log
        // holds the last few. One of its pages damaged, written again later.
        {"printed",
         [](StoreCheck& t, const std::string& id) {
             auto listener = BackgroundProcess::rook({"poll", id});
             ASSERT_TRUE(wait_until([&] { return registry_address(id, rookery_dir()).has_value(); }))
                 << listener.stderr_text();
             for (int i = 1; i <= 40; ++i) {
                 ASSERT_EQ(t.send(id, "p" + std::to_string(i)).out,
                           "Delivered to " + id + "\n");
             }
             for (int i = 1; i <= 40; ++i) {
                 ASSERT_EQ(listener.read_line(), msg_line("alice", "p" + std::to_string(i)));
             }
             listener.stop();
             for (int i = 1; i <= 10; ++i) {
                 ASSERT_EQ(t.send(id, "m" + std::to_string(i)).out,
                           "Queued for " + id + " (no listener)\n");
             }
         },
         rewritten_later, bodies(1, 10), true},
        // m1..m4 in the file and then handed over by a message hook, their
        // delivered marks in the log alone; m5..m7 queued after. The page
        // of the last message's index entry damaged: the log cannot be read
        // whole, and the file alone shows m1..m4 waiting.
        {"marked",
         [](StoreCheck& t, const std::string& id) {
             for (int i = 1; i <= 4; ++i) {
                 ASSERT_TRUE(spool_message(id, "alice", "m" + std::to_string(i), rookery_dir()).ok());
             }
             t.into_file(id);
             auto handed = handover_rows(id, rookery_dir(), DrainScope::All, 0,
                                         [](const std::vector<SpoolRow>&) { return true; });
             ASSERT_TRUE(handed.ok());
             ASSERT_EQ(handed.value(), 4u);
             for (int i = 5; i <= 7; ++i) {
                 ASSERT_TRUE(spool_message(id, "alice", "m" + std::to_string(i), rookery_dir()).ok());
             }
         },
         last_not_committing, bodies(5, 7), false},
        // m1..m3 in the file, m4 and m5 in a log of six frames, one bit of
        // frame 5's page flipped: SQLite alone would keep m1..m4.
        {"twolog",
         [](StoreCheck& t, const std::string& id) {
             for (int i = 1; i <= 3; ++i) {
                 ASSERT_TRUE(spool_message(id, "alice", "m" + std::to_string(i), rookery_dir()).ok());
             }
             t.into_file(id);
             for (int i = 4; i <= 5; ++i) {
                 ASSERT_TRUE(spool_message(id, "alice", "m" + std::to_string(i), rookery_dir()).ok());
             }
             ASSERT_EQ(wal_frames_in_use(read_file(t.wal(id))).size(), 6u);
         },
         [](const std::vector<WalFrame>&) { return std::size_t{4}; }, bodies(1, 5), false},
        // m2 withdrawn in the log alone: it is not brought back from the
        // file, whether or not the log can be read whole.
        {"withdrawn", withdrawn, last_not_committing, {"m1", "m3", "m4"}, false},
        {"withdrawn-whole", withdrawn, rewritten_later, {"m1", "m3", "m4"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        c.make(*this, c.id);
        if (HasFatalFailure()) return;
        const std::string log = read_file(wal(c.id));
        const auto frames = wal_frames_in_use(log);
        const std::size_t target = c.frame(frames);
        ASSERT_LT(target, frames.size());
        EXPECT_EQ(waiting_in_copy(c.id), c.waiting);
        flip_log_bit(*this, c.id, frames[target].offset + 24 + 200);

        auto found = doctor(false);
        EXPECT_NE(found.out.find("Fail  spool:" + c.id + "  damaged spool "), std::string::npos)
            << found.out;
        auto fixed = doctor(true);
        const std::string row = std::string(c.all_read ? "Pass" : "Fail") + "  spool:" + c.id +
                                "  set the damaged spool aside as ";
        const auto at = fixed.out.find(row);
        EXPECT_NE(at, std::string::npos) << fixed.out;
        if (at != std::string::npos) {
            const std::string line = fixed.out.substr(at, fixed.out.find('\n', at) - at);
            EXPECT_NE(
                line.find("read " + std::to_string(c.waiting.size()) + " waiting message(s)"),
                std::string::npos)
                << line;
        }
        const auto now_waiting = waiting(c.id);
        EXPECT_EQ(now_waiting, c.waiting);
        if (now_waiting == c.waiting) {
            EXPECT_EQ(poll_once(c.id).out, msg_line("alice", c.waiting.front()) + "\n");
        }
    }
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

// A frame that commits and fails is reported, and the repair never says
// Pass over it: the last transaction's first and commit frames both
// damaged (nothing proves the commit frame was written whole: a machine
// crash during that write looks the same), and three flipped bits (the
// first and commit frame of one transaction, the commit frame of the next,
// whose first frame proves the damaged commit frame was written whole).
// What the intact transactions hold comes back.
TEST_F(StoreCheck, AFailingCommitFrameIsReportedAndNeverPassed) {
    struct Case {
        std::string id;
        std::vector<std::size_t> back;  // frames damaged, counted from the last one back
        std::string why;
        std::vector<std::string> kept;  // waiting again after the repair
    };
    const std::vector<Case> cases = {
        {"lastboth",
         {0, 2},
         "which commits the log's last transaction, does not verify, so that transaction could "
         "not be read (a process or machine crash while it was being written leaves the same "
         "bytes); `rook doctor --fix` keeps everything else",
         {"m0", "m1", "m2"}},
        {"threeflips", {0, 3, 5}, "which commits a transaction, would be dropped", {"m0", "m1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(spool_message(c.id, "alice", "m0", rookery_dir()).ok());
        into_file(c.id);
        for (const char* body : {"m1", "m2", "m3"}) {
            ASSERT_TRUE(spool_message(c.id, "alice", body, rookery_dir()).ok());
        }
        std::string log = read_file(wal(c.id));
        const auto frames = wal_frames_in_use(log);
        ASSERT_EQ(frames.size(), 9u);
        for (std::size_t back : c.back) {
            const std::size_t at = frames[frames.size() - 1 - back].offset + 24 + 300;
            log[at] = char(log[at] ^ 0x04);
        }
        write_file(wal(c.id), log);

        auto found = doctor(false);
        EXPECT_EQ(found.exit_code, 1);
        const auto at = found.out.find("Fail  spool:" + c.id + "  damaged spool ");
        ASSERT_NE(at, std::string::npos) << found.out;
        const std::string line = found.out.substr(at, found.out.find('\n', at) - at);
        EXPECT_NE(line.find(c.why), std::string::npos) << line;
        auto fixed = doctor(true);
        EXPECT_NE(fixed.out.find("Fail  spool:" + c.id + "  set the damaged spool aside as "),
                  std::string::npos)
            << fixed.out;
        const auto now = waiting(c.id);
        for (const auto& body : c.kept) {
            EXPECT_NE(std::find(now.begin(), now.end(), body), now.end()) << body;
        }
    }
}

// A SQLite file system that passes everything through to the default one
// and, before each write to the log that `before` picks, copies the
// database and its log as they are then: what a writer killed at that
// moment leaves behind.
struct RewriteWatch {
    sqlite3_vfs vfs{};
    sqlite3_vfs* base = nullptr;
    fs::path db;
    // Whether to copy before writing `bytes` at `at` of a log of `size`
    // bytes; `header` holds the last 24-byte frame header written to it.
    std::function<bool(std::string_view bytes, sqlite3_int64 at, sqlite3_int64 size,
                       const std::string& header)>
        before;
    std::string header;
    std::vector<std::pair<std::string, std::string>> snapshots;  // file, log
};
RewriteWatch* rewrite_watch = nullptr;

struct RewriteWatchFile {
    sqlite3_file head;  // first: SQLite sees this struct as a sqlite3_file
    sqlite3_io_methods methods;
    bool log = false;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

RewriteWatchFile* rewrite_watch_file(sqlite3_file* f) {
    return reinterpret_cast<RewriteWatchFile*>(f);
}

int rewrite_watch_open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    RewriteWatchFile* file = rewrite_watch_file(f);
    sqlite3_file* real = file->real();
    const int rc = rewrite_watch->base->xOpen(rewrite_watch->base, name, real, flags, out_flags);
    if (rc != SQLITE_OK) {
        file->head.pMethods = nullptr;
        return rc;
    }
    file->log = (flags & SQLITE_OPEN_WAL) != 0;
    file->methods = *real->pMethods;
    file->methods.xClose = [](sqlite3_file* x) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xClose(inner);
    };
    file->methods.xRead = [](sqlite3_file* x, void* b, int n, sqlite3_int64 at) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xRead(inner, b, n, at);
    };
    file->methods.xWrite = [](sqlite3_file* x, const void* b, int n, sqlite3_int64 at) {
        RewriteWatchFile* me = rewrite_watch_file(x);
        sqlite3_file* inner = me->real();
        sqlite3_int64 size = 0;
        const std::string_view bytes(static_cast<const char*>(b), static_cast<std::size_t>(n));
        if (me->log && inner->pMethods->xFileSize(inner, &size) == SQLITE_OK &&
            rewrite_watch->before(bytes, at, size, rewrite_watch->header)) {
            fs::path log = rewrite_watch->db;
            log += "-wal";
            rewrite_watch->snapshots.emplace_back(read_file(rewrite_watch->db), read_file(log));
        }
        if (me->log && n == 24) rewrite_watch->header = std::string(bytes);
        return inner->pMethods->xWrite(inner, b, n, at);
    };
    file->methods.xTruncate = [](sqlite3_file* x, sqlite3_int64 n) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xTruncate(inner, n);
    };
    file->methods.xSync = [](sqlite3_file* x, int how) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xSync(inner, how);
    };
    file->methods.xFileSize = [](sqlite3_file* x, sqlite3_int64* n) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xFileSize(inner, n);
    };
    file->methods.xLock = [](sqlite3_file* x, int l) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xLock(inner, l);
    };
    file->methods.xUnlock = [](sqlite3_file* x, int l) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xUnlock(inner, l);
    };
    file->methods.xCheckReservedLock = [](sqlite3_file* x, int* out) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xCheckReservedLock(inner, out);
    };
    file->methods.xFileControl = [](sqlite3_file* x, int op, void* arg) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xFileControl(inner, op, arg);
    };
    file->methods.xSectorSize = [](sqlite3_file* x) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xSectorSize(inner);
    };
    file->methods.xDeviceCharacteristics = [](sqlite3_file* x) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xDeviceCharacteristics(inner);
    };
    file->methods.xShmMap = [](sqlite3_file* x, int region, int size, int extend,
                               void volatile** out) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xShmMap(inner, region, size, extend, out);
    };
    file->methods.xShmLock = [](sqlite3_file* x, int offset, int n, int how) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xShmLock(inner, offset, n, how);
    };
    file->methods.xShmBarrier = [](sqlite3_file* x) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        inner->pMethods->xShmBarrier(inner);
    };
    file->methods.xShmUnmap = [](sqlite3_file* x, int del) {
        sqlite3_file* inner = rewrite_watch_file(x)->real();
        return inner->pMethods->xShmUnmap(inner, del);
    };
    // No memory-mapped reads: every page goes through xRead.
    file->methods.iVersion = 2;
    file->head.pMethods = &file->methods;
    return SQLITE_OK;
}

// Puts `watch` in place over the database `file`, as the default file
// system of this process when `as_default` is set.
void install_watch(RewriteWatch& watch, const fs::path& file, bool as_default) {
    watch.base = sqlite3_vfs_find(nullptr);
    ASSERT_NE(watch.base, nullptr);
    watch.vfs = *watch.base;
    watch.vfs.zName = "rook-rewrite-watch";
    watch.vfs.szOsFile = static_cast<int>(sizeof(RewriteWatchFile)) + watch.base->szOsFile;
    watch.vfs.xOpen = rewrite_watch_open;
    watch.vfs.pNext = nullptr;
    watch.db = file;
    rewrite_watch = &watch;
    ASSERT_EQ(sqlite3_vfs_register(&watch.vfs, as_default ? 1 : 0), SQLITE_OK);
}

// A writer killed while its commit rewrites the checksums of a transaction
// larger than its page cache: SQLite rewrote a page of the transaction in
// place, so the frames it appended after that, the commit frame among
// them, carry zero salts until the rewrite reaches them. Such a frame never
// counts as committing: at every moment of the rewrite the log is sound,
// SQLite reads what it held before the transaction, doctor passes it, and
// send and poll use the spool as it is.
TEST_F(StoreCheck, WriterKilledDuringItsChecksumRewriteLeavesASoundLog) {
    spool_two("writer");
    RewriteWatch watch;
    // Each frame header written over a frame already in the log: the commit
    // rewriting the checksums of a transaction that rewrote a page in place.
    watch.before = [](std::string_view bytes, sqlite3_int64 at, sqlite3_int64 size,
                      const std::string&) {
        return bytes.size() == 24 && at + 24 <= size && at >= 32;
    };
    install_watch(watch, db("writer"), false);
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db("writer").c_str(), &h, SQLITE_OPEN_READWRITE, watch.vfs.zName),
              SQLITE_OK);
    const std::string insert = "INSERT INTO messages (from_id, body, created_at) VALUES ('x', '" +
                               std::string(3000, 'b') + "', 1)";
    for (const std::string& sql : std::vector<std::string>{
             "PRAGMA cache_size=2", "BEGIN", insert, insert, insert, insert,
             "UPDATE messages SET deferred = 1 WHERE from_id = 'x'", insert, insert, "COMMIT"}) {
        EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    sqlite3_close(h);
    sqlite3_vfs_unregister(&watch.vfs);
    rewrite_watch = nullptr;
    ASSERT_GE(watch.snapshots.size(), 2u) << "the commit rewrote no checksums";

    for (std::size_t i = 0; i < watch.snapshots.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string id = "killed" + std::to_string(i);
        fs::create_directories(dir(id));
        write_file(db(id), watch.snapshots[i].first);
        write_file(wal(id), watch.snapshots[i].second);
        const auto frames = wal_frames_in_use(watch.snapshots[i].second);
        ASSERT_FALSE(frames.empty());
        EXPECT_FALSE(frames.back().commits) << "the commit frame already carries the salts";
        // The commit frame is there, with zero salts.
        const std::string& log = watch.snapshots[i].second;
        const std::size_t page = wal_page_size(log);
        bool zero_salt_commit = false;
        for (std::size_t at = 32; at + 24 + page <= log.size(); at += 24 + page) {
            zero_salt_commit =
                zero_salt_commit || (log.compare(at + 8, 8, std::string(8, '\0')) == 0 &&
                                     log.compare(at + 4, 4, std::string(4, '\0')) != 0);
        }
        EXPECT_TRUE(zero_salt_commit);
        EXPECT_FALSE(sql::check_wal(db(id)).damaged) << sql::check_wal(db(id)).why;
        EXPECT_EQ(waiting_in_copy(id), (std::vector<std::string>{"m1", "m2"}));
    }
    auto found = doctor(false);
    EXPECT_EQ(found.out.find("spool:killed"), std::string::npos) << found.out;
    auto sent = send("killed0", "m3");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    for (const char* body : {"m1", "m2", "m3"}) {
        EXPECT_EQ(poll_once("killed0").out, msg_line("alice", body) + "\n");
    }
}

// Indexes that cannot be rebuilt: the root page of the index of rows with
// a lifetime, which only the file holds, swapped with the root page of the
// table's `sqlite_sequence`, whose newest version is in the log. SQLite's
// quick check passes, the drains refuse the spool and name the repair, and
// the rebuild of the indexes fails on every run. `doctor --fix` then sets
// the spool aside and reads it out as a damaged one, and after that one
// run `poll` and the hooks hand over every message.
TEST_F(StoreCheck, IndexesThatCannotBeRebuiltSetTheSpoolAside) {
    // The perch of a session that stays up through the repair.
    BackgroundProcess::Options in_session;
    in_session.env["ROOK_SESSION_ID"] = "s-bob";
    BackgroundProcess session(
        helper_path("claude"),
        {"/bin/sh", "-c", "\"$0\" setup bob && exec sleep 600", rook_binary().string()},
        in_session);
    ASSERT_TRUE(wait_until([&] { return fs::exists(dir("bob") / "ready"); }));
    for (const char* body : {"m1", "m2", "m3"}) {
        ASSERT_EQ(send("bob", body).exit_code, 0);
    }
    into_file("bob");
    ASSERT_EQ(send("bob", "m4").exit_code, 0);
    std::size_t page = 0;
    std::size_t sequence = 0;
    std::size_t expiring = 0;
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        const auto number = [&](std::string_view query) {
            auto st = conn.value().prepare(query);
            EXPECT_TRUE(st.ok() && st.value().step().ok());
            return static_cast<std::size_t>(st.value().column_int(0));
        };
        page = number("PRAGMA page_size");
        sequence = number("SELECT rootpage FROM sqlite_schema WHERE name = 'sqlite_sequence'");
        expiring = number("SELECT rootpage FROM sqlite_schema WHERE name = 'messages_expiring'");
    }
    bool sequence_in_log = false;
    bool expiring_in_log = false;
    for (const auto& frame : wal_frames_in_use(read_file(wal("bob")))) {
        sequence_in_log = sequence_in_log || frame.page == sequence;
        expiring_in_log = expiring_in_log || frame.page == expiring;
    }
    ASSERT_TRUE(sequence_in_log && !expiring_in_log);
    std::string bytes = read_file(db("bob"));
    const std::string first = bytes.substr((sequence - 1) * page, page);
    bytes.replace((sequence - 1) * page, page, bytes, (expiring - 1) * page, page);
    bytes.replace((expiring - 1) * page, page, first);
    write_file(db("bob"), bytes);

    auto found = doctor(false);
    EXPECT_NE(found.out.find("Fail  spool:bob  the indexes of spool"), std::string::npos)
        << found.out;
    auto polled = poll_once("bob");
    EXPECT_EQ(polled.out, "");
    EXPECT_NE(polled.err.find("rook doctor --fix"), std::string::npos) << polled.err;

    auto fixed = doctor(true);
    const auto at = fixed.out.find("Pass  spool:bob  the indexes of spool");
    ASSERT_NE(at, std::string::npos) << fixed.out;
    const std::string line = fixed.out.substr(at, fixed.out.find('\n', at) - at);
    EXPECT_NE(line.find("they could not be rebuilt"), std::string::npos) << line;
    EXPECT_NE(line.find("so set the damaged spool aside as"), std::string::npos) << line;
    EXPECT_NE(line.find("read 4 waiting message(s)"), std::string::npos) << line;

    EXPECT_EQ(doctor(false).out.find("spool:bob"), std::string::npos);
    EXPECT_EQ(poll_once("bob").out, msg_line("alice", "m1") + "\n");
    RunOptions hook;
    hook.stdin_text = R"({"session_id":"s-bob"})";
    const auto shown = run_rook({"hook-check"}, hook);
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    for (const char* body : {"m2", "m3", "m4"}) {
        EXPECT_NE(shown.out.find(std::string(">") + body + "<"), std::string::npos)
            << shown.out << shown.err;
    }
    EXPECT_EQ(waiting("bob"), std::vector<std::string>{});
}

// A send killed between writing its commit frame's header and that
// frame's page, where the log starts over after a checkpoint (a listener
// holds the spool open, so the next writer writes over frames already
// copied into the file): the frame's page is the older frame's, so its
// checksum fails, and nothing after it proves the commit was written whole.
// The log is refused, as a damaged last commit would be (reading it as
// the unfinished commit it may be could drop a committed transaction that
// was damaged), and the refusal names a killed process as a possible
// cause; `doctor --fix` keeps every message sent before, and after it the
// spool works again.
TEST_F(StoreCheck, SendKilledAtItsCommitFramesPageInAReusedLogIsRefusedNamingACrash) {
    spool_two("writer");
    into_file("writer");
    sqlite3* holder = nullptr;  // as a streaming listener holds the spool
    ASSERT_EQ(sqlite3_open_v2(db("writer").c_str(), &holder, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    int persist = 1;
    sqlite3_file_control(holder, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
    sqlite3_db_config(holder, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    for (const char* sql :
         {"INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'm3', 1)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'm4', 1)",
          "INSERT INTO messages (from_id, body, created_at) VALUES ('alice', 'm5', 1)",
          "PRAGMA wal_checkpoint(PASSIVE)"}) {
        ASSERT_EQ(sqlite3_exec(holder, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sql;
    }
    const std::size_t log_before = fs::file_size(wal("writer"));
    RewriteWatch watch;
    // The page of a frame whose header, just written, commits, over bytes
    // the log already holds.
    watch.before = [](std::string_view bytes, sqlite3_int64 at, sqlite3_int64 size,
                      const std::string& header) {
        const bool commits = header.size() == 24 && header.compare(4, 4, std::string(4, '\0')) != 0;
        return bytes.size() > 24 && commits &&
               at + static_cast<sqlite3_int64>(bytes.size()) <= size;
    };
    install_watch(watch, db("writer"), true);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(spool_message("writer", "alice", "m6", rookery_dir()).ok());
    sqlite3_vfs_unregister(&watch.vfs);
    rewrite_watch = nullptr;
    sqlite3_close(holder);
    ASSERT_EQ(watch.snapshots.size(), 1u) << "the log did not start over";
    EXPECT_EQ(fs::file_size(wal("writer")), log_before);

    const std::string id = "killed";
    fs::create_directories(dir(id));
    write_file(db(id), watch.snapshots[0].first);
    write_file(wal(id), watch.snapshots[0].second);
    const auto verdict = sql::check_wal(db(id));
    EXPECT_TRUE(verdict.damaged);
    const std::string why =
        "which commits the log's last transaction, does not verify, so that "
        "transaction could not be read (a process or machine crash while it "
        "was being written leaves the same bytes)";
    EXPECT_NE(verdict.why.find(why), std::string::npos) << verdict.why;
    auto sent = send(id, "m7");
    EXPECT_EQ(sent.exit_code, 1);
    EXPECT_NE(sent.err.find("a process or machine crash"), std::string::npos) << sent.err;
    EXPECT_NE(sent.err.find("rook doctor --fix"), std::string::npos) << sent.err;
    const auto found = doctor(false);
    EXPECT_NE(found.out.find("Fail  spool:" + id + "  damaged spool "), std::string::npos)
        << found.out;
    EXPECT_NE(found.out.find(why), std::string::npos) << found.out;

    const auto fixed = doctor(true);
    EXPECT_NE(fixed.out.find("spool:" + id + "  set the damaged spool aside as "),
              std::string::npos)
        << fixed.out;
    const auto now = waiting(id);
    for (const char* body : {"m1", "m2", "m3", "m4", "m5"}) {
        EXPECT_NE(std::find(now.begin(), now.end(), body), now.end()) << body << "\n" << fixed.out;
    }
    EXPECT_EQ(send(id, "m7").exit_code, 0);
    EXPECT_EQ(poll_once(id).out, msg_line("alice", "m1") + "\n");
    EXPECT_EQ(doctor(false).out.find("spool:" + id), std::string::npos);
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

// One flipped bit in the spool's schema text, which SQLite's checks take
// as it reads: a column's name (no index names `from_id`, `body` or
// `created_at`, so SQLite still opens the file, and every insert and drain
// fails on the name), a column's type, a default turned from 0 to 1 (every
// insert that leaves `delivered` to its default stores a message already
// delivered), the condition of the index of rows with a lifetime. `doctor`
// says Fail and names what differs; a send either queues (it names every
// column with its value, so a turned default hides nothing) or fails
// naming the repair, as `poll` does; `doctor --fix` sets the spool aside
// and reads it out by column position, every waiting message comes back,
// and the fresh spool takes sends again.
TEST_F(StoreCheck, ASchemaThatDiffersIsDamageAndIsReadOutByPosition) {
    struct Case {
        std::string id;
        std::string text;  // in the schema text
        std::size_t at;    // the byte of `text` whose bit flips
        unsigned char bit;
        std::string named;  // what doctor's row names
        bool sends;         // whether a send still queues before the repair
    };
    const std::vector<Case> cases = {
        {"created", "created_at INTEGER NOT NULL", 0, 0x04, "\"greated_at INTEGER NOT NULL\"",
         false},
        {"from", "from_id TEXT NOT NULL", 2, 0x01, "\"frnm_id TEXT NOT NULL\"", false},
        {"body", "body TEXT NOT NULL", 1, 0x01, "\"bndy TEXT NOT NULL\"", false},
        {"type", "body TEXT NOT NULL", 8, 0x01, "\"body TEXU NOT NULL\"", true},
        {"delivered", "delivered INTEGER NOT NULL DEFAULT 0", 35, 0x01,
         "\"delivered INTEGER NOT NULL DEFAULT 1\"", true},
        {"deferred", "deferred INTEGER NOT NULL DEFAULT 0", 34, 0x01,
         "\"deferred INTEGER NOT NULL DEFAULT 1\"", true},
        {"expiring", "WHERE ttl_seconds > 0", 20, 0x01, "index messages_expiring reads", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ASSERT_EQ(send(c.id, "m1").exit_code, 0);
        ASSERT_EQ(send(c.id, "m2").exit_code, 0);
        into_file(c.id);
        std::string bytes = read_file(db(c.id));
        const std::size_t at = bytes.find(c.text);
        ASSERT_NE(at, std::string::npos);
        ASSERT_EQ(bytes.find(c.text, at + 1), std::string::npos);
        bytes[at + c.at] = static_cast<char>(bytes[at + c.at] ^ c.bit);
        write_file(db(c.id), bytes);
        ASSERT_TRUE(sql::quick_check_file(db(c.id)).ok());

        const auto found = doctor(false);
        EXPECT_EQ(found.exit_code, 1);
        const auto row = found.out.find("Fail  spool:" + c.id + "  damaged spool ");
        ASSERT_NE(row, std::string::npos) << found.out;
        const std::string line = found.out.substr(row, found.out.find('\n', row) - row);
        EXPECT_NE(line.find("the spool's schema is not one a release writes"), std::string::npos)
            << line;
        EXPECT_NE(line.find(c.named), std::string::npos) << line;

        std::vector<std::string> expected = {msg_line("alice", "m1"), msg_line("alice", "m2")};
        const auto sent = send(c.id, "m3");
        if (c.sends) {
            EXPECT_EQ(sent.exit_code, 0) << sent.err;
            expected.push_back(msg_line("alice", "m3"));
        } else {
            EXPECT_EQ(sent.exit_code, 1);
            EXPECT_NE(sent.err.find("rook doctor --fix"), std::string::npos) << sent.err;
            const auto polled = poll_once(c.id);
            EXPECT_EQ(polled.out, "");
            EXPECT_NE(polled.err.find("rook doctor --fix"), std::string::npos) << polled.err;
        }

        const auto fixed = doctor(true);
        EXPECT_NE(fixed.out.find("spool:" + c.id + "  set the damaged spool aside as "),
                  std::string::npos)
            << fixed.out;
        EXPECT_NE(fixed.out.find("read " + std::to_string(expected.size()) +
                                 " waiting message(s)"),
                  std::string::npos)
            << fixed.out;
        EXPECT_EQ(send(c.id, "after").exit_code, 0);
        expected.push_back(msg_line("alice", "after"));
        for (const auto& line_expected : expected) {
            EXPECT_EQ(poll_once(c.id).out, line_expected + "\n");
        }
    }
    EXPECT_EQ(doctor(false).exit_code, 0);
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
    // Cut to one byte: SQLite would read it as an empty database and the
    // next send would start a fresh one over it.
    spool_two("erin");
    into_file("erin");
    write_file(db("erin"), read_file(db("erin")).substr(0, 1));
    // Cell pointers of the table's page zeroed: doctor's row says what
    // SQLite's check found, not the line above it that names the database.
    for (int i = 1; i <= 30; ++i) {
        ASSERT_TRUE(spool_message("dave", "alice", "m" + std::to_string(i), rookery_dir()).ok());
    }
    into_file("dave");
    std::string bytes = read_file(db("dave"));
    std::fill_n(bytes.begin() + 4096 + 20, 20, '\0');
    write_file(db("dave"), bytes);
    const auto found = doctor(false);
    const auto at = found.out.find("Fail  spool:dave  damaged spool ");
    ASSERT_NE(at, std::string::npos) << found.out;
    const std::string line = found.out.substr(at, found.out.find('\n', at) - at);
    EXPECT_NE(line.find(": On tree page 2 cell "), std::string::npos) << line;
    EXPECT_EQ(line.find("*** in database"), std::string::npos) << line;
    EXPECT_NE(found.out.find("Fail  spool:erin  damaged spool "), std::string::npos) << found.out;
    for (const std::string id : {"bob", "carol", "erin"}) {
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

// Doctor's row about the spool of `id` in `out`: the first, empty when none.
std::string spool_row(const std::string& out, const std::string& id) {
    const std::string name = "  spool:" + id + "  ";
    auto at = out.find(name);
    if (at == std::string::npos) return {};
    at = out.rfind('\n', at);
    at = at == std::string::npos ? 0 : at + 1;
    return out.substr(at, out.find('\n', at) - at);
}

// The figures of a row that refuses a repair for want of room: the
// megabytes it needs and the folder it names.
struct RoomAsked {
    int64_t megabytes = -1;
    std::string folder;
    int64_t has = -1;
};
RoomAsked room_asked(const std::string& row) {
    static const std::regex asked(
        R"(not set aside: the repair needs about (\d+) MB free in (.*), which has (\d+) MB; nothing )"
        R"(was changed)");
    std::smatch m;
    if (!std::regex_search(row, m, asked)) return {};
    return {std::stoll(m[1]), m[2], std::stoll(m[3])};
}

// A disk too small for the repair: `doctor --fix` sets nothing aside and
// says how much room it needs; the perch's spool stays as it was, and a
// send still queues into it. With room, `--fix` brings every waiting
// message back under its own id, the later ones keep theirs, and the next
// send takes an id never given before: every message is shown once. (A
// repair that ran out of room used to leave a fresh, empty spool, the
// messages only in the set-aside file, and give their ids again.)
TEST_F(StoreCheck, ADiskTooSmallForTheRepairSetsNothingAsideAndKeepsEveryMessage) {
    const int64_t top = spool_with_a_lost_page("bob", 31);
    const std::string before = read_file(db("bob"));
    EXPECT_EQ(doctor(false).exit_code, 1);

    RunOptions full;
    full.env[std::string(platform::FREE_BYTES_TEST_ENV)] = "1000";
    const auto refused = doctor_with(true, full);
    EXPECT_EQ(refused.exit_code, 1);
    const std::string row = spool_row(refused.out, "bob");
    EXPECT_TRUE(row.starts_with("Fail  spool:bob  damaged spool (")) << row;
    const RoomAsked asked = room_asked(row);
    EXPECT_EQ(asked.folder, dir("bob").string()) << row;
    EXPECT_EQ(asked.has, 0) << row;
    // At least the one copy the repair reads and the fresh spool's pages,
    // and not a multiple of the spool.
    EXPECT_GE(asked.megabytes * 1000000, static_cast<int64_t>(before.size()) + (1 << 20)) << row;
    EXPECT_LE(asked.megabytes * 1000000, 2 * static_cast<int64_t>(before.size()) + 3000000)
        << row;
    EXPECT_EQ(read_file(db("bob")), before);
    EXPECT_TRUE(set_aside_files("bob").empty());
    EXPECT_TRUE(entries("bob", ".recover-").empty());

    EXPECT_EQ(send("bob", "sent meanwhile").exit_code, 0);
    const auto fixed = doctor(true);
    const std::string read = spool_row(fixed.out, "bob");
    EXPECT_NE(read.find("; read 32 waiting message(s) out of it into a fresh spool"),
              std::string::npos)
        << read;
    EXPECT_EQ(send("bob", "after the repair").exit_code, 0);

    auto rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().size(), 33u);
    for (int i = 0; i < 31; ++i) {
        EXPECT_EQ(rows.value()[i].id, top - 30 + i);
        EXPECT_EQ(rows.value()[i].body, "w" + std::to_string(i + 1));
    }
    EXPECT_EQ(rows.value()[31].id, top + 1);
    EXPECT_EQ(rows.value()[31].body, "sent meanwhile");
    EXPECT_GT(rows.value()[32].id, top + 1);
    std::vector<std::string> expected;
    for (int i = 1; i <= 31; ++i) expected.push_back(msg_line("alice", "w" + std::to_string(i)) + "\n");
    expected.push_back(msg_line("alice", "sent meanwhile") + "\n");
    expected.push_back(msg_line("alice", "after the repair") + "\n");
    EXPECT_EQ(shown_until_none("bob"), expected);
    EXPECT_EQ(spool_row(doctor(false).out, "bob"), "");
}

// The variable that tells the inner test it runs in the mount namespace the
// outer one made for it.
constexpr const char* kInsideMountNamespaceVariable = "ROOK_TEST_INSIDE_PRIVATE_MOUNTS";

// The same on a real full disk: a small tmpfs mounted in a private mount
// namespace (gone with it), filled to the last block.
TEST_F(StoreCheck, ARealFullDiskSetsNothingAside) {
    const std::vector<std::string> flags = {"--mount", "--propagation", "private"};
    std::vector<std::string> probe = flags;
    probe.insert(probe.end(), {"/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"});
    const ProcResult tried = run_program("/usr/bin/unshare", probe);
    if (tried.exit_code != 0) {
        GTEST_SKIP() << "a tmpfs in a private mount namespace is not permitted here (it needs "
                        "root): "
                     << tried.err;
    }
    run_test_in_namespaces(flags, "StoreCheck.InsideARealFullDiskSetsNothingAside",
                           kInsideMountNamespaceVariable);
}

TEST_F(StoreCheck, InsideARealFullDiskSetsNothingAside) {
    if (std::getenv(kInsideMountNamespaceVariable) == nullptr) {
        GTEST_SKIP() << "runs only inside the mount namespace that "
                        "StoreCheck.ARealFullDiskSetsNothingAside makes";
    }
    const fs::path disk = home() / "disk";
    fs::create_directories(disk);
    ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    ScopedEnv on_disk("TYX_HOME", (disk / "tyx").string());
    spool_with_a_lost_page("bob", 31);
    const std::string before = read_file(db("bob"));
    {
        // Every block taken.
        const fs::path fill = disk / "fill";
        std::FILE* out = std::fopen(fill.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        const std::string block(65536, 'f');
        while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
        }
        std::fclose(out);
    }
    const auto refused = doctor(true);
    const std::string row = spool_row(refused.out, "bob");
    EXPECT_EQ(refused.exit_code, 1);
    const RoomAsked asked = room_asked(row);
    EXPECT_EQ(asked.folder, dir("bob").string()) << row;
    EXPECT_EQ(asked.has, 0) << row;
    EXPECT_GE(asked.megabytes, 1) << row;
    EXPECT_EQ(read_file(db("bob")), before);
    EXPECT_TRUE(set_aside_files("bob").empty());

    fs::remove(disk / "fill");
    const auto fixed = doctor(true);
    EXPECT_NE(spool_row(fixed.out, "bob").find("; read 31 waiting message(s) out of it"),
              std::string::npos)
        << fixed.out;
    std::vector<std::string> expected;
    for (int i = 1; i <= 31; ++i) expected.push_back(msg_line("alice", "w" + std::to_string(i)) + "\n");
    EXPECT_EQ(shown_until_none("bob"), expected);
}

// A read-out cut short (a killed `doctor`, a disk that filled meanwhile)
// leaves its marker beside the set-aside spool, and a fresh spool that
// holds some of the rows read out (one shown since), and what senders
// stored meanwhile, one of them under an id the old spool held (as the
// fresh spool's sequence had not been raised yet). `doctor` warns, naming
// the messages the spool lacks; `--fix` finishes the read-out by the kept
// ids: no row stored twice, the one shown not shown again, the senders'
// rows kept (moved past the old ids, in their order), the marker replaced
// by the note of a finished read-out.
TEST_F(StoreCheck, AnUnfinishedReadOutIsFinishedByTheKeptIds) {
    for (int i = 1; i <= 4; ++i) {
        ASSERT_TRUE(spool_message("bob", "alice", "d" + std::to_string(i), rookery_dir()).ok());
    }
    ASSERT_TRUE(drain_all("bob", rookery_dir()).ok());
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(spool_message("bob", "alice", "w" + std::to_string(i), rookery_dir()).ok());
    }
    into_file("bob");
    std::string bytes = read_file(db("bob"));
    bytes.replace(0, 16, std::string(16, 'x'));
    write_file(db("bob"), bytes);
    const auto repaired = doctor(true);
    ASSERT_TRUE(spool_row(repaired.out, "bob").starts_with("Pass  spool:bob  set the damaged"))
        << repaired.out;
    const auto kept = set_aside_files("bob");
    ASSERT_EQ(kept.size(), 1u);
    fs::path note = kept[0];
    note += ".read-out";
    fs::path marker = kept[0];
    marker += ".unfinished";
    ASSERT_TRUE(fs::exists(note));
    ASSERT_FALSE(fs::exists(marker));

    // As a read-out cut short leaves it.
    fs::remove(note);
    write_file(marker, "");
    const int64_t now = 1700000000;
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE(conn.value().exec("DELETE FROM messages WHERE id IN (5, 6, 7)").ok());
        ASSERT_TRUE(conn.value().exec("UPDATE messages SET delivered = 1 WHERE id = 8").ok());
        ASSERT_TRUE(conn.value()
                        .exec("INSERT INTO messages (id, from_id, body, created_at, checksum) "
                              "VALUES (6, 'carol', 'took 6', " +
                              std::to_string(now) + ", " +
                              std::to_string(row_checksum(6, "carol", "took 6", now, 0, 0)) + ")")
                        .ok());
    }
    ASSERT_EQ(send("bob", "sent meanwhile").exit_code, 0);

    const auto warned = doctor(false);
    EXPECT_EQ(warned.exit_code, 0) << warned.out;
    EXPECT_EQ(spool_row(warned.out, "bob"),
              "Warn  spool:bob  the read-out of the set-aside spool " + kept[0].string() +
                  " did not finish: 3 message(s) it shows waiting (id(s) 5-7) are not in the "
                  "spool (the waiting messages it holds may never be shown; run --fix to read "
                  "them out into the spool)");

    const auto finished = doctor(true);
    EXPECT_TRUE(spool_row(finished.out, "bob")
                    .starts_with("Pass  spool:bob  finished the read-out of the set-aside spool " +
                                 kept[0].string()))
        << finished.out;
    EXPECT_TRUE(fs::exists(note));
    EXPECT_FALSE(fs::exists(marker));
    auto rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(rows.ok());
    std::vector<std::pair<int64_t, std::string>> got;
    for (const auto& row : rows.value()) got.emplace_back(row.id, row.body);
    ASSERT_EQ(got.size(), 13u);
    for (int i = 0; i < 11; ++i) {
        const int w = i < 3 ? i + 1 : i + 2;  // w4 (id 8) was shown
        EXPECT_EQ(got[i], std::make_pair(int64_t{4} + w, "w" + std::to_string(w)));
    }
    EXPECT_EQ(got[11].second, "took 6");
    EXPECT_GT(got[11].first, 17);
    EXPECT_EQ(got[12].second, "sent meanwhile");
    EXPECT_GT(got[12].first, got[11].first);
    EXPECT_EQ(spool_row(doctor(false).out, "bob"), "");
    EXPECT_EQ(spool_row(doctor(true).out, "bob"), "");
    EXPECT_EQ(peek_all("bob", rookery_dir()).value().size(), 13u);
}

// A spool set aside by an older release, which left no note: one whose
// read-out was lost (a fresh spool took ids 1-3 that it holds waiting) is
// named in a Warn row, and `--fix` reads it out: every message once, under
// its own id, the senders' moved past them. One whose waiting messages the
// spool holds (its read-out finished) costs no row, and `--fix` notes it.
TEST_F(StoreCheck, ASpoolAnOlderReleaseSetAsideIsReadOutOnceWhenTheSpoolLacksItsMessages) {
    struct Case {
        std::string id;
        bool lost;
    };
    for (const Case& c : {Case{"lost", true}, Case{"held", false}}) {
        SCOPED_TRACE(c.id);
        for (int i = 1; i <= 12; ++i) {
            ASSERT_TRUE(
                spool_message(c.id, "alice", "w" + std::to_string(i), rookery_dir()).ok());
        }
        into_file(c.id);
        const fs::path aside = dir(c.id) / "spool.db.damaged-20260101T000000";
        if (c.lost) {
            fs::rename(db(c.id), aside);
            for (int i = 1; i <= 3; ++i) {
                ASSERT_EQ(send(c.id, "s" + std::to_string(i)).exit_code, 0);
            }
        } else {
            fs::copy_file(db(c.id), aside);
        }
        const auto looked = doctor(false);
        EXPECT_EQ(looked.exit_code, 0) << looked.out;
        EXPECT_EQ(spool_row(looked.out, c.id),
                  c.lost ? "Warn  spool:lost  the set-aside spool " + aside.string() +
                               " was never read out whole: 12 message(s) it shows waiting (id(s) "
                               "1-12) are not in the spool (the waiting messages it holds may "
                               "never be shown; run --fix to read them out into the spool)"
                         : "");
        const auto fixed = doctor(true);
        const std::string row = spool_row(fixed.out, c.id);
        if (c.lost) {
            EXPECT_TRUE(row.starts_with("Pass  spool:lost  read out the set-aside spool " +
                                        aside.string()))
                << row;
            EXPECT_NE(row.find(": read 12 waiting message(s) out of it into the spool"),
                      std::string::npos)
                << row;
        } else {
            EXPECT_EQ(row, "");
        }
        fs::path note = aside;
        note += ".read-out";
        EXPECT_TRUE(fs::exists(note));
        auto rows = peek_all(c.id, rookery_dir());
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows.value().size(), c.lost ? 15u : 12u);
        for (int i = 0; i < 12; ++i) {
            EXPECT_EQ(rows.value()[i].id, i + 1);
            EXPECT_EQ(rows.value()[i].body, "w" + std::to_string(i + 1));
        }
        for (std::size_t i = 12; i < rows.value().size(); ++i) {
            EXPECT_GT(rows.value()[i].id, rows.value()[i - 1].id);
            EXPECT_EQ(rows.value()[i].body, "s" + std::to_string(i - 11));
        }
        EXPECT_EQ(spool_row(doctor(false).out, c.id), "");
    }
}

// A spool of 3 delivered messages, then 6 waiting ones, every other one
// of them 8 KB long: a row whose text runs on to overflow pages, past
// every column after it. The log is copied into the file when `in_file`,
// else the rows stay in the log; then the file's magic text is damaged,
// so that `doctor --fix` sets the spool aside. The bodies of the waiting
// messages, which take ids 4-9.
std::vector<std::string> spool_long_messages(StoreCheck& t, const std::string& id, bool in_file) {
    for (int i = 1; i <= 3; ++i) {
        EXPECT_TRUE(spool_message(id, "alice", "d" + std::to_string(i) + std::string(8000, 'd'),
                                  rookery_dir())
                        .ok());
    }
    EXPECT_TRUE(drain_all(id, rookery_dir()).ok());
    std::vector<std::string> bodies;
    for (int i = 1; i <= 6; ++i) {
        bodies.push_back("w" + std::to_string(i) +
                         (i % 2 == 0 ? std::string(8000, static_cast<char>('a' + i)) : ""));
        EXPECT_TRUE(spool_message(id, "alice", bodies.back(), rookery_dir()).ok());
    }
    if (in_file) t.into_file(id);
    std::string bytes = read_file(t.db(id));
    bytes[3] = 'X';
    write_file(t.db(id), bytes);
    return bodies;
}

// The scratch folders in the folder of `id`.
std::vector<fs::path> scratch_folders(StoreCheck& t, const std::string& id) {
    std::vector<fs::path> found;
    for (const auto& name : t.entries(id, ".recover-")) found.push_back(t.dir(id) / name);
    return found;
}

// A stop at which a scratch folder in the folder of `id`, other than
// `besides`, holds a copy of the set-aside spool: the repair is reading it
// out.
std::function<bool()> reading_out(StoreCheck& t, const std::string& id,
                                  const std::vector<fs::path>& besides = {}) {
    return [&t, id, besides] {
        for (const fs::path& folder : scratch_folders(t, id)) {
            if (std::find(besides.begin(), besides.end(), folder) == besides.end() &&
                fs::exists(folder / "copy.db")) {
                return true;
            }
        }
        return false;
    };
}

// Every row of doctor's output about the spool of `id`.
std::vector<std::string> doctor_spool_rows(const std::string& out, const std::string& id) {
    std::vector<std::string> rows;
    std::size_t at = 0;
    while (at < out.size()) {
        const std::size_t end = std::min(out.find('\n', at), out.size());
        std::string line = out.substr(at, end - at);
        if (line.find("  spool:" + id + "  ") != std::string::npos) rows.push_back(line);
        at = end + 1;
    }
    return rows;
}

// A `doctor --fix` killed with SIGKILL while it reads the set-aside spool
// out, its text runs on to overflow pages for half of the messages (in the
// file, or in the log): `doctor` counts every message the spool lacks, the
// long ones too (their delivered mark is in the record's header, on the
// leaf page), and the next `--fix` reads every one of them out, once.
TEST_F(StoreCheck, AReadOutKilledWithLongMessagesLeftCountsThemAll) {
    for (const bool in_file : {true, false}) {
        const std::string id = in_file ? "file" : "log";
        SCOPED_TRACE(id);
        const auto bodies = spool_long_messages(*this, id, in_file);
        TracedRook killed({"doctor", "--fix"}, home() / "killed.out");
        if (!killed.traced()) GTEST_SKIP() << "this system does not let a test trace its child";
        ASSERT_TRUE(killed.run_until(reading_out(*this, id))) << read_file(home() / "killed.out");
        killed.kill();
        const auto kept = set_aside_files(id);
        ASSERT_EQ(kept.size(), 1u);
        fs::path marker = kept[0];
        marker += ".unfinished";
        ASSERT_TRUE(fs::exists(marker));

        const std::string left = "6 message(s) it shows waiting (id(s) 4-9) are not in the spool";
        const auto warned = doctor(false);
        EXPECT_EQ(warned.exit_code, 0) << warned.out;
        EXPECT_EQ(spool_row(warned.out, id),
                  "Warn  spool:" + id + "  the read-out of the set-aside spool " +
                      kept[0].string() + " did not finish: " + left +
                      " (the waiting messages it holds may never be shown; run --fix to read "
                      "them out into the spool)");

        const auto finished = doctor(true);
        EXPECT_TRUE(spool_row(finished.out, id)
                        .starts_with("Pass  spool:" + id +
                                     "  finished the read-out of the set-aside spool " +
                                     kept[0].string() + ", which a repair left unfinished (" +
                                     left + "): read 6 waiting message(s) out of it"))
            << finished.out;
        auto rows = peek_all(id, rookery_dir());
        ASSERT_TRUE(rows.ok());
        ASSERT_EQ(rows.value().size(), bodies.size());
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            EXPECT_EQ(rows.value()[i].id, static_cast<int64_t>(i) + 4);
            EXPECT_EQ(rows.value()[i].body, bodies[i]) << i;
        }
        EXPECT_TRUE(doctor_spool_rows(doctor(false).out, id).empty());
    }
}

// The scratch folder of a `doctor --fix` killed while it reads a set-aside
// spool out stays behind it: `doctor` names it, and it is removed by a
// `--fix` that finds no repair running in that folder. While one runs (a
// second `--fix` held in its own read-out), a third `--fix` cannot tell
// which folder is whose, and touches none; the second, once it ends,
// removes what the killed one left. Each message is read out once.
TEST_F(StoreCheck, AKilledRepairsScratchFolderIsRemovedOnlyWhenNoRepairRuns) {
    const auto bodies = spool_long_messages(*this, "bob", true);
    TracedRook killed({"doctor", "--fix"}, home() / "killed.out");
    if (!killed.traced()) GTEST_SKIP() << "this system does not let a test trace its child";
    ASSERT_TRUE(killed.run_until(reading_out(*this, "bob"))) << read_file(home() / "killed.out");
    killed.kill();
    const auto left = scratch_folders(*this, "bob");
    ASSERT_EQ(left.size(), 1u);
    const auto kept = set_aside_files("bob");
    ASSERT_EQ(kept.size(), 1u);

    const std::string named = "Warn  spool:bob  scratch folder(s) " + left[0].string() +
                              " left by a repair that did not finish (a `doctor --fix` killed "
                              "while it read a set-aside spool out), holding only its working "
                              "copies (run --fix to remove them)";
    const auto looked = doctor(false);
    EXPECT_EQ(looked.exit_code, 0) << looked.out;
    const auto rows = doctor_spool_rows(looked.out, "bob");
    EXPECT_NE(std::find(rows.begin(), rows.end(), named), rows.end()) << looked.out;

    TracedRook running({"doctor", "--fix"}, home() / "running.out");
    ASSERT_TRUE(running.run_until(reading_out(*this, "bob", left)))
        << read_file(home() / "running.out");
    const auto owned = scratch_folders(*this, "bob");
    ASSERT_EQ(owned.size(), 2u);
    const auto unsure = doctor(false);
    EXPECT_EQ(unsure.out.find(".recover-"), std::string::npos) << unsure.out;
    const auto beside = doctor(true);
    EXPECT_EQ(beside.out.find(".recover-"), std::string::npos) << beside.out;
    EXPECT_EQ(scratch_folders(*this, "bob"), owned);
    EXPECT_TRUE(fs::exists(left[0] / "copy.db"));

    EXPECT_EQ(running.finish(), 0) << read_file(home() / "running.out");
    EXPECT_TRUE(scratch_folders(*this, "bob").empty());
    const std::string out = read_file(home() / "running.out");
    EXPECT_NE(out.find("Pass  spool:bob  removed the scratch folder(s) " + left[0].string() +
                       " left by a repair that did not finish"),
              std::string::npos)
        << out;
    auto waiting_rows = peek_all("bob", rookery_dir());
    ASSERT_TRUE(waiting_rows.ok());
    std::vector<std::string> got;
    for (const auto& row : waiting_rows.value()) got.push_back(row.body);
    EXPECT_EQ(got, bodies);
    EXPECT_TRUE(doctor_spool_rows(doctor(false).out, "bob").empty());
}

}  // namespace
}  // namespace rook::test
