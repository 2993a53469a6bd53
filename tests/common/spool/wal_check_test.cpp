// The write-ahead log of real spool files, judged from its bytes: the states
// SQLite leaves behind are sound, damage that SQLite's recovery would turn
// into silently dropped transactions is not, and what a damaged log still
// holds can be read out.

#include "common/spool/recovery/wal_salvage.h"
#include "common/spool/wal_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/recovery/repair.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "support/msg_support.h"
#include "support/spool_damage.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// The page size the header of the database `file` (its bytes) names.
std::size_t page_size_of_db(const std::string& file) {
    const std::size_t size = (std::size_t{uint8_t(file[16])} << 8) | uint8_t(file[17]);
    return size == 1 ? 65536 : size;
}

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
    std::string before_over;  // the log as the checkpoint left it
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
            if (std::string_view(sql).starts_with("PRAGMA")) before_over = read_file(wal("over"));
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
    // The header written anew as the log started over, its writer stopped
    // before its first frame: no frame carries the new salts, and none runs
    // on from the header with its own salts in their place either (the new
    // header bears the next checkpoint sequence number). Every frame is
    // left from before; SQLite reads the file alone and loses nothing.
    spool("anew", 1);
    ASSERT_GT(before_over.size(), std::size_t{32});
    ASSERT_NE(over.substr(16, 8), before_over.substr(16, 8));
    write_file(db("anew"), read_file(db("over")));
    write_file(wal("anew"), over.substr(0, 32) + before_over.substr(32));
    EXPECT_FALSE(sql::check_wal(db("anew")).damaged);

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

// Bytes past the file's last whole page are no damage: SQLite counts the
// page they begin, and its next commit names that page though no frame
// writes it. Two sends by separate processes queue into a spool file 100
// bytes longer than its whole pages, the log is sound after each, polls
// show every message, and doctor finds nothing to repair.
TEST_F(WalCheck, BytesPastTheLastWholePageAreNoDamage) {
    spool("bob", 3);
    {
        auto conn = sql::Connection::open(db("bob"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    const std::string file = read_file(db("bob"));
    ASSERT_EQ(file.size() % page_size_of_db(file), 0u);
    write_file(db("bob"), file + std::string(100, 'z'));
    for (const std::string body : {"after one", "after two"}) {
        RunOptions opts;
        opts.stdin_text = body;
        const auto sent = run_rook({"send", "bob", "alice"}, opts);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        const auto verdict = sql::check_wal(db("bob"));
        EXPECT_FALSE(verdict.damaged) << verdict.why;
    }
    std::string shown;  // one message a poll
    for (int i = 0; i < 5; ++i) {
        const auto polled = run_rook({"poll", "bob", "--once"});
        EXPECT_EQ(polled.exit_code, 0) << polled.err;
        shown += polled.out;
    }
    for (const char* body : {">m1<", ">m2<", ">m3<", ">after one<", ">after two<"}) {
        EXPECT_NE(shown.find(body), std::string::npos) << body << " in " << shown;
    }
    const auto doctor = run_rook({"doctor"});
    EXPECT_EQ(doctor.out.find("damaged"), std::string::npos) << doctor.out;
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
        // The page of the frame that commits the last transaction: nothing
        // after it proves it was written whole, as a machine crash during
        // the write would leave it.
        {"commit", [](const auto& f) { return f.back().offset + 24 + 100; }, 8,
         "which commits the log's last transaction, does not verify", {"m1", "m2"}},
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

// Damage that the log proves by itself: one bit of the stored checksum of
// the frame before the last commit (whose own checksum runs on from the
// true sum), one bit of the last commit frame's salt, the low bit of the
// header's magic number or page size, and a commit that names more pages
// than the file and the log hold. SQLite's recovery drops the last message
// (or every frame); the check calls each log damaged, and the salvage
// reads every message, sizing the image by the pages it holds.
TEST_F(WalCheck, DamageTheLogItselfProvesIsFoundAndReadWhole) {
    struct Case {
        std::string name;
        std::function<void(std::string&, const std::vector<WalFrame>&)> damage;
        std::string why;
        std::vector<std::string> sqlite_keeps;  // what SQLite's recovery leaves
    };
    const auto flip = [](std::string& log, std::size_t at) { log[at] = char(log[at] ^ 0x01); };
    const std::vector<Case> cases = {
        {"framesum",
         [&](std::string& log, const auto& f) { flip(log, f[f.size() - 2].offset + 16 + 3); },
         "so it and the 1 frame(s) written after it, among them frame", {"m1"}},
        {"commitsalt", [&](std::string& log, const auto& f) { flip(log, f.back().offset + 11); },
         "which commits a transaction, does not verify", {"m1"}},
        {"magic", [&](std::string& log, const auto&) { flip(log, 3); }, "header does not verify",
         {}},
        {"pagesize", [&](std::string& log, const auto&) { flip(log, 11); },
         "header does not verify", {}},
        {"commitsize",
         [](std::string& log, const auto& f) {
             const std::size_t at = f.back().offset + 4;
             for (int i = 0; i < 4; ++i) log[at + i] = char(i == 2 ? 0x03 : 0);  // 768 pages
             reseal_wal(log, f.size() - 1);
         },
         "names a database of 768 pages, more than the", {"m1", "m2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spool(c.name, 2);
        std::string log = read_file(wal(c.name));
        const auto frames = wal_frames_in_use(log);
        ASSERT_GE(frames.size(), 4u);
        ASSERT_TRUE(frames.back().commits);
        ASSERT_FALSE(frames[frames.size() - 2].commits);
        c.damage(log, frames);
        write_file(wal(c.name), log);
        // Without this spool's pages 1 and 2 in the file (a fresh spool's
        // schema lives in its log), SQLite reads no table at all.
        if (!c.sqlite_keeps.empty()) {
            EXPECT_EQ(
                test::bodies_sqlite_reads(db(c.name), wal(c.name), home() / ("copy-" + c.name)),
                c.sqlite_keeps);
        }

        const auto verdict = sql::check_wal(db(c.name));
        EXPECT_TRUE(verdict.damaged);
        EXPECT_NE(verdict.why.find(c.why), std::string::npos) << verdict.why;
        std::string image = read_file(db(c.name));
        const auto salvage = sql::apply_wal(image, log);
        EXPECT_TRUE(salvage.complete) << salvage.unread;
        EXPECT_LT(image.size(), std::size_t{768} * wal_page_size(log));
        EXPECT_EQ(read_out(c.name, c.name + "-new"), (std::vector<std::string>{"m1", "m2"}));
    }
}

// A frame whose page is lost leaves the salvage whole only when a later
// frame writes the same page again, and only when its page number can be
// trusted: placed in the page order of its transaction.
TEST_F(WalCheck, ALostPageIsMadeUpForOnlyByALaterVersionOfIt) {
    spool("base", 3);
    {
        auto conn = sql::Connection::open(db("base"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    ASSERT_TRUE(spool_message("base", "alice", "m4", rookery_dir()).ok());
    ASSERT_TRUE(spool_message("base", "alice", "m5", rookery_dir()).ok());
    const std::string undamaged = read_file(wal("base"));
    const auto frames = wal_frames_in_use(undamaged);
    ASSERT_EQ(frames.size(), 6u);
    // Two transactions writing the same pages in the same order.
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(frames[i].page, frames[i + 3].page);
        ASSERT_EQ(frames[i].commits, i == 2);
    }
    ASSERT_LT(frames[0].page, frames[1].page);
    const std::string file = read_file(db("base"));
    struct Case {
        std::string name;
        std::function<void(std::string&)> damage;
        bool complete;
        std::string unread;
        std::vector<uint32_t> holes;  // the pages whose newest version is lost
        // The holes' most likely bytes: the offset in the log of a lost
        // frame's page, or none for the image's older version.
        std::vector<std::pair<uint32_t, std::optional<std::size_t>>> unproven{};
        // The image is the undamaged log's all the same: every lost page
        // was written again.
        bool same_image = false;
    };
    const auto garble_page = [&](std::string& log, std::size_t frame) {
        log[frames[frame].offset + 24 + 200] ^= 0x01;
    };
    ASSERT_EQ(frames[1].page, frames[0].page + 1);
    ASSERT_EQ(frames[2].page, frames[1].page + 1);
    const std::vector<Case> cases = {
        {"rewritten", [&](std::string& log) { garble_page(log, 1); }, true, "", {}},
        {"commit-rewritten", [&](std::string& log) { garble_page(log, 2); }, true, "", {}},
        {"last",
         [&](std::string& log) { garble_page(log, 4); },
         false,
         "frame 5 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it",
         {frames[4].page},
         {{frames[4].page, frames[4].offset + 24}}},
        // Its page number damaged too, into that of the frame before it:
        // written again later, but out of its transaction's order. Any page
        // between its neighbours' may be the one it held: here only the
        // middle one, which the second transaction writes again.
        {"renumbered",
         [&](std::string& log) {
             garble_page(log, 1);
             const std::size_t at = frames[1].offset;
             for (int i = 0; i < 4; ++i) log[at + i] = undamaged[frames[0].offset + i];
         },
         false,
         "frame 2 of the write-ahead log does not verify",
         {}},
        // The second frames of the two transactions swapped (each still
        // runs on from the frame written before it) and the first commit's
        // page lost: the chain goes on past the lost frame from the frame
        // written next to it, so each moved frame is read in its own
        // transaction and the loss is made up for.
        {"moved-around-a-lost-frame",
         [&](std::string& log) {
             const std::size_t size = 24 + wal_page_size(log);
             log.replace(frames[1].offset, size, undamaged, frames[4].offset, size);
             log.replace(frames[4].offset, size, undamaged, frames[1].offset, size);
             garble_page(log, 2);
         },
         true, "", {}},
        // A commit frame copied whole over the first frame of the next
        // transaction: its page number and commit mark are not that frame's,
        // so the copy ends no transaction, and the frame after it, whose
        // checksum ran on from the frame it hides, cannot be verified. The
        // lost page lies below the next frame's in its transaction's order.
        {"copied-commit-frame",
         [&](std::string& log) {
             log.replace(frames[3].offset, 24 + wal_page_size(log), undamaged, frames[2].offset,
                         24 + wal_page_size(log));
         },
         false,
         "frame 4 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it; frame 5 of the write-ahead log does not verify",
         [&] {
             std::vector<uint32_t> holes;
             for (uint32_t p = 1; p <= frames[4].page; ++p) holes.push_back(p);
             return holes;
         }(),
         // The frame after the copy holds its own page; the page the copy
         // hides is most likely one of the others as they were before.
         [&] {
             std::vector<std::pair<uint32_t, std::optional<std::size_t>>> pages;
             for (uint32_t p = 1; p < frames[4].page; ++p) pages.emplace_back(p, std::nullopt);
             pages.emplace_back(frames[4].page, frames[4].offset + 24);
             return pages;
         }()},
        // The second transaction's first frame copied over the first
        // transaction's second, and its last two frames swapped: the copy
        // stores the same checksum as the frame it repeats, yet only that
        // frame, where it verifies, was written before the moved frame
        // after it. The copy's page is lost, and written again later.
        {"copy-of-a-frame-whose-next-moved",
         [&](std::string& log) {
             const std::size_t size = 24 + wal_page_size(log);
             log.replace(frames[1].offset, size, undamaged, frames[3].offset, size);
             log.replace(frames[4].offset, size, undamaged, frames[5].offset, size);
             log.replace(frames[5].offset, size, undamaged, frames[4].offset, size);
         },
         false,
         "frame 2 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it",
         {},
         {},
         true},
        // The second frames of the two transactions swapped, the moved
        // first one's page then damaged, and the second transaction's
        // first page zeroed where it lies. The damaged frame verifies
        // nowhere, but the first commit frame was written right after it:
        // it belongs where the frame moved in from the second transaction
        // lies, before the zeroed frame, which stays in its place. Only
        // the zeroed frame's page is lost.
        {"moved-then-damaged-before-a-lost-frame",
         [&](std::string& log) {
             const std::size_t page = wal_page_size(log);
             log.replace(frames[1].offset, 24 + page, undamaged, frames[4].offset, 24 + page);
             log.replace(frames[4].offset, 24 + page, undamaged, frames[1].offset, 24 + page);
             garble_page(log, 4);
             log.replace(frames[3].offset + 24, page, std::string(page, '\0'));
         },
         false,
         "frame 4 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it",
         {frames[0].page},
         {{frames[0].page, frames[3].offset + 24}}},
        // The second frames of the two transactions swapped and the first
        // frame of each damaged where it lies: each damaged frame was
        // written right before a frame elsewhere, yet each stays in its
        // place, since either could be the one that moved.
        {"two-lost-frames-beside-a-swap",
         [&](std::string& log) {
             const std::size_t page = wal_page_size(log);
             log.replace(frames[1].offset, 24 + page, undamaged, frames[4].offset, 24 + page);
             log.replace(frames[4].offset, 24 + page, undamaged, frames[1].offset, 24 + page);
             garble_page(log, 0);
             garble_page(log, 3);
         },
         false,
         "frame 4 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it",
         {frames[0].page},
         {{frames[0].page, frames[3].offset + 24}}},
        // The commit frame copied over the first frame of the next
        // transaction (as above), the frame after the copy swapped with the
        // first frame of the log, and the page of the frame after that one
        // lost: the chain breaks after the moved first frame, and the frame
        // after the copy, which runs on from nothing, must not pull the newer
        // transaction before the older one. Read as the copy alone reads,
        // the hidden frame's next where it now lies.
        {"swap-beside-a-copy-and-a-lost-frame",
         [&](std::string& log) {
             const std::size_t size = 24 + wal_page_size(log);
             log.replace(frames[3].offset, size, undamaged, frames[2].offset, size);
             log.replace(frames[0].offset, size, undamaged, frames[4].offset, size);
             log.replace(frames[4].offset, size, undamaged, frames[0].offset, size);
             garble_page(log, 1);
         },
         false,
         "frame 4 of the write-ahead log does not verify, so the transaction it belongs to is "
         "read without it; frame 1 of the write-ahead log does not verify, so the transaction "
         "it belongs to is read without it",
         [&] {
             std::vector<uint32_t> holes;
             for (uint32_t p = 1; p <= frames[4].page; ++p) holes.push_back(p);
             return holes;
         }(),
         [&] {
             std::vector<std::pair<uint32_t, std::optional<std::size_t>>> pages;
             for (uint32_t p = 1; p < frames[4].page; ++p) pages.emplace_back(p, std::nullopt);
             pages.emplace_back(frames[4].page, frames[0].offset + 24);
             return pages;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string log = undamaged;
        c.damage(log);
        std::string image = file;
        const auto salvage = sql::apply_wal(image, log);
        EXPECT_EQ(salvage.complete, c.complete) << salvage.unread;
        EXPECT_NE(salvage.unread.find(c.unread), std::string::npos) << salvage.unread;
        EXPECT_EQ(salvage.holes, c.holes);
        std::vector<std::pair<uint32_t, std::optional<std::size_t>>> unproven;
        for (const auto& page : salvage.unproven) unproven.emplace_back(page.page, page.log_offset);
        EXPECT_EQ(unproven, c.unproven);
        if (c.complete || c.same_image) {
            std::string whole = file;
            ASSERT_TRUE(sql::apply_wal(whole, undamaged).complete);
            EXPECT_EQ(image, whole);
        }
    }
}

// A frame that commits and does not verify is reported whatever else
// fails: the last transaction's first frame and its commit frame both
// damaged (nothing after them proves the commit frame was written whole,
// and a crash during that write looks the same), and three flipped
// bits, in the first and the commit frame of one transaction and in the
// commit frame of the next (whose first frame runs on from the damaged
// commit frame's stored checksum: that frame was written whole). The
// salvage never calls either complete, and names the frames whose pages
// are lost.
TEST_F(WalCheck, AFailingCommitFrameIsReportedWhateverElseFails) {
    struct Case {
        std::string name;
        std::vector<std::size_t> frames;  // counted from the last transaction's commit frame back
        std::vector<std::string> why;
        // The frames the salvage names as lost (a page that a later frame
        // writes again is not lost).
        std::vector<std::string> lost;
    };
    const std::vector<Case> cases = {
        {"first-and-commit",
         {0, 2},
         {"frame 9, which commits the log's last transaction, does not verify", "could not be read",
          "a process or machine crash while it was being written leaves the same bytes",
          "`rook doctor --fix` keeps everything else"},
         {"frame 7 of", "frame 9 of"}},
        {"three-flips",
         {0, 3, 5},
         {"frame 4 does not verify, so it and the 5 frame(s) written after it, among them frame "
          "6, which commits a transaction, would be dropped"},
         {"frame 9 of"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spool(c.name, 1);
        {
            auto conn = sql::Connection::open(db(c.name));
            ASSERT_TRUE(conn.ok());
            conn.value().truncate_wal();
        }
        spool(c.name, 3);
        std::string log = read_file(wal(c.name));
        const auto frames = wal_frames_in_use(log);
        ASSERT_EQ(frames.size(), 9u);
        for (std::size_t i : {2u, 5u, 8u}) ASSERT_TRUE(frames[i].commits) << i;
        for (std::size_t back : c.frames) {
            const std::size_t at = frames[frames.size() - 1 - back].offset + 24 + 300;
            log[at] = char(log[at] ^ 0x04);
        }
        write_file(wal(c.name), log);
        const auto verdict = sql::check_wal(db(c.name));
        EXPECT_TRUE(verdict.damaged);
        for (const auto& part : c.why) {
            EXPECT_NE(verdict.why.find(part), std::string::npos) << verdict.why;
        }
        std::string image = read_file(db(c.name));
        const auto salvage = sql::apply_wal(image, log);
        EXPECT_FALSE(salvage.complete);
        for (const auto& lost : c.lost) {
            EXPECT_NE(salvage.unread.find(lost), std::string::npos) << salvage.unread;
        }
    }
}

// A repair says it read everything only when nothing is missing, and keeps
// every waiting row SQLite still reads. Over a spool whose file holds eight
// waiting messages and whose log holds the next four (one of their
// transactions splits the table's page), each frame swapped with the next
// two and with the last, and every frame's page zeroed: the rows SQLite reads from the damaged copy
// all come back (a copy read without a damaged transaction withdraws
// nothing), no row comes back that SQLite does not read from the
// undamaged copy, and a repair that calls itself complete brought back
// every one of those.
TEST_F(WalCheck, ARepairIsCompleteOnlyWhenNothingIsMissing) {
    const auto body = [](int i) { return "m" + std::to_string(i) + "-" + std::string(400, 'x'); };
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(spool_message("base", "alice", body(i), rookery_dir()).ok());
    }
    {
        auto conn = sql::Connection::open(db("base"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    for (int i = 9; i <= 12; ++i) {
        ASSERT_TRUE(spool_message("base", "alice", body(i), rookery_dir()).ok());
    }
    const std::string file = read_file(db("base"));
    const std::string undamaged = read_file(wal("base"));
    const auto frames = wal_frames_in_use(undamaged);
    ASSERT_GE(frames.size(), 12u);
    std::size_t longest = 0;  // frames of the longest transaction: one splits the table's page
    for (std::size_t i = 0, start = 0; i < frames.size(); ++i) {
        if (frames[i].commits) {
            longest = std::max(longest, i + 1 - start);
            start = i + 1;
        }
    }
    ASSERT_GT(longest, 3u);
    const std::size_t page = wal_page_size(undamaged);
    const auto all = bodies_sqlite_reads(db("base"), wal("base"), home() / "undamaged", true);
    ASSERT_EQ(all.size(), 12u);

    struct Damage {
        std::string name;
        std::string log;
    };
    std::vector<Damage> damages;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::string log = undamaged;
        log.replace(frames[i].offset + 24, page, std::string(page, '\0'));
        damages.push_back({"zeroed" + std::to_string(i + 1), log});
        for (std::size_t j = i + 1; j < frames.size(); ++j) {
            if (j > i + 2 && j + 1 < frames.size()) continue;
            std::string swapped = undamaged;
            const std::size_t size = 24 + page;
            swapped.replace(frames[i].offset, size, undamaged, frames[j].offset, size);
            swapped.replace(frames[j].offset, size, undamaged, frames[i].offset, size);
            damages.push_back({"swapped" + std::to_string(i + 1) + "-" + std::to_string(j + 1),
                               swapped});
        }
    }
    std::size_t incomplete = 0;
    for (std::size_t n = 0; n < damages.size(); ++n) {
        const Damage& d = damages[n];
        SCOPED_TRACE(d.name);
        const std::string id = "d" + std::to_string(n);
        fs::create_directories(rookery_dir() / id);
        write_file(db(id), file);
        write_file(wal(id), d.log);
        const auto sqlite_reads =
            bodies_sqlite_reads(db(id), wal(id), home() / ("view-" + id), true);
        auto got = recover_waiting_rows(db(id), id + "-new", rookery_dir());
        ASSERT_TRUE(got.ok()) << got.error();
        std::vector<std::string> back;
        const auto rows = peek_all(id + "-new", rookery_dir());
        ASSERT_TRUE(rows.ok());
        for (const auto& row : rows.value()) back.push_back(row.body);
        for (const auto& b : sqlite_reads) {
            EXPECT_NE(std::find(back.begin(), back.end(), b), back.end())
                << b.substr(0, 4) << " lost; " << got.value().unread;
        }
        for (const auto& b : back) {
            EXPECT_NE(std::find(all.begin(), all.end(), b), all.end()) << b.substr(0, 4);
        }
        if (got.value().complete) {
            EXPECT_EQ(back, all) << "complete, yet " << all.size() - back.size() << " missing";
        } else {
            EXPECT_FALSE(got.value().unread.empty());
            ++incomplete;
        }
    }
    EXPECT_GT(incomplete, 0u);
}

// A frame copied whole over the first frame of the last transaction (an
// index page and the table's newest leaf follow it): the frame after the
// copy cannot be verified, and the copy may have held any page below it,
// the table's root among them. The leaf is intact, so its rows come back,
// named as found outside the table's tree, also those SQLite reads through
// the older root; every other message comes back too.
TEST_F(WalCheck, ARowOnAnIntactLeafComesBackWhenItsPlaceCannotBeProven) {
    const auto body = [](int i) { return "m" + std::to_string(i) + "-" + std::string(400, 'x'); };
    for (int i = 1; i <= 8; ++i) {
        ASSERT_TRUE(spool_message("base", "alice", body(i), rookery_dir()).ok());
    }
    {
        auto conn = sql::Connection::open(db("base"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    for (int i = 9; i <= 12; ++i) {
        ASSERT_TRUE(spool_message("base", "alice", body(i), rookery_dir()).ok());
    }
    std::string log = read_file(wal("base"));
    const auto frames = wal_frames_in_use(log);
    ASSERT_GE(frames.size(), 6u);
    std::size_t last = frames.size() - 1;  // the first frame of the last transaction
    while (last > 0 && !frames[last - 1].commits) --last;
    ASSERT_EQ(frames.size() - last, 3u);
    ASSERT_GT(frames.back().page, 5u) << "the newest leaf is not past the schema's pages";
    const std::size_t size = 24 + wal_page_size(log);
    log.replace(frames[last].offset, size, log, frames[0].offset, size);
    write_file(wal("base"), log);

    const auto got = recover_waiting_rows(db("base"), "new", rookery_dir());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got.value().complete);
    EXPECT_TRUE(got.value().names(12)) << got.value().unread;
    const auto rows = peek_all("new", rookery_dir());
    ASSERT_TRUE(rows.ok());
    std::vector<std::string> back;
    for (const auto& row : rows.value()) back.push_back(row.body);
    std::vector<std::string> all;
    for (int i = 1; i <= 12; ++i) all.push_back(body(i));
    EXPECT_EQ(back, all) << got.value().unread;
}

// The file cut inside its last page, the leaf of the newest rows: the
// newest cell, which SQLite writes lowest in the page, still lies in the
// bytes the file holds, and that row comes back whole; the rows whose cells
// were cut are named, and the rows on other leaves come back.
TEST_F(WalCheck, ACutLeafKeepsTheRowsWhoseCellsItStillHolds) {
    const auto body = [](int i) { return "m" + std::to_string(i) + "-" + std::string(400, 'x'); };
    for (int i = 1; i <= 12; ++i) {
        ASSERT_TRUE(spool_message("base", "alice", body(i), rookery_dir()).ok());
    }
    {
        auto conn = sql::Connection::open(db("base"));
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }
    std::string file = read_file(db("base"));
    const std::size_t page = page_size_of_db(file);
    const std::size_t last_page = file.size() / page;
    const std::size_t newest = file.find(body(12));
    ASSERT_NE(newest, std::string::npos);
    ASSERT_EQ(newest / page + 1, last_page) << "the newest row is not on the last page";
    const std::size_t cut = newest + body(12).size() + 16;
    std::vector<int> kept;  // the rows whose cells the cut leaves whole
    std::vector<int> cut_rows;
    for (int i = 1; i <= 12; ++i) {
        const std::size_t at = file.find(body(i));
        if (at / page + 1 == last_page && at > newest) {
            ASSERT_GT(at, cut);
            cut_rows.push_back(i);
        } else {
            kept.push_back(i);
        }
    }
    ASSERT_FALSE(cut_rows.empty());
    file.resize(cut);
    write_file(db("base"), file);
    fs::remove(wal("base"));

    std::string image = file;
    const auto salvage = sql::apply_wal(image, "");
    EXPECT_EQ(salvage.holes, std::vector<uint32_t>{static_cast<uint32_t>(last_page)});
    EXPECT_EQ(salvage.part_page, last_page);
    EXPECT_EQ(salvage.part_bytes, cut % page);

    const auto got = recover_waiting_rows(db("base"), "new", rookery_dir());
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_FALSE(got.value().complete);
    for (int i : cut_rows) EXPECT_TRUE(got.value().names(i)) << i << ": " << got.value().unread;
    EXPECT_FALSE(got.value().names(12)) << got.value().unread;
    const auto rows = peek_all("new", rookery_dir());
    ASSERT_TRUE(rows.ok());
    std::vector<int> back;
    for (const auto& row : rows.value()) {
        for (int i = 1; i <= 12; ++i) {
            if (row.body == body(i)) back.push_back(i);
        }
    }
    EXPECT_EQ(back, kept) << got.value().unread;
}

// A damaged log header is rebuilt with the salts its frames agree on, not
// the first frame's alone: with the first frame zeroed (or only its salts
// damaged) and the header's salts or magic damaged too, every frame after
// the first but one still verifies, each running on from the checksum the
// frame before it stores. A reader held the log while a listener stored
// messages, marked some and withdrew one: every waiting message comes
// back, and no delivered or withdrawn one waits again unnamed. (Rebuilt
// with the first frame's salts, under which no other frame verified, the
// header dropped the whole log, and with it the later transactions.)
TEST_F(WalCheck, ADamagedHeaderIsRebuiltWithTheSaltsItsFramesAgreeOn) {
    SpoolMaker maker(rookery_dir(), "bob");
    fill_listener_log(maker, 12, {1, 4, 10}, {7});
    std::string error;
    const auto made = maker.finish("held", error);
    ASSERT_TRUE(made) << error;
    const auto frames = wal_frames_in_use(made->bytes.wal);
    ASSERT_GE(frames.size(), 20u);
    const std::size_t frame_bytes = 24 + wal_page_size(made->bytes.wal);
    const auto zero = [](std::string& wal, std::size_t at, std::size_t n) {
        std::fill_n(wal.begin() + static_cast<std::ptrdiff_t>(at), n, '\0');
    };
    const auto flip = [](std::string& wal, std::size_t at) {
        wal[at] = static_cast<char>(wal[at] ^ 0x04);
    };
    struct Case {
        const char* perch;
        const char* name;
        std::function<void(std::string&)> damage;
    };
    const Case cases[] = {
        {"zeroed", "the header's salts and the first frame zeroed",
         [&](std::string& wal) {
             zero(wal, 16, 8);
             zero(wal, frames[0].offset, frame_bytes);
         }},
        {"magic", "the header's magic flipped, the first frame zeroed",
         [&](std::string& wal) {
             flip(wal, 2);
             zero(wal, frames[0].offset, frame_bytes);
         }},
        {"salts", "a salt of the header and of the first frame flipped alike",
         [&](std::string& wal) {
             flip(wal, 16 + 5);
             flip(wal, frames[0].offset + 8 + 5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpoolBytes bytes = made->bytes;
        c.damage(bytes.wal);
        for (const std::string& fault :
             read_out_faults(*made, bytes, home() / c.perch, c.perch, rookery_dir(), true)) {
            ADD_FAILURE() << fault;
        }
        EXPECT_TRUE(sql::check_wal(home() / c.perch / "spool.db.damaged-1").damaged);
    }
}

// The 32-bit big-endian integer at `at` of `bytes`.
uint32_t be32_at(const std::string& bytes, std::size_t at) {
    return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
           (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
}

// The database size page 1 of `image` names.
uint32_t named_pages(const std::string& image) {
    return be32_at(image, 28);
}

// The salvage reads what is intact and names every page of its image that
// no intact source holds. Three small messages in the file; in the log a
// large one (which adds pages past the file's end and so rewrites page 1),
// then two small ones. Lost: the frame of the page that became the file's
// last (the image then used to end one page short of what page 1 says, so
// that SQLite refused it whole and the two later messages were lost
// unnamed), or the frame of page 1 (whose older version named fewer pages,
// so that the rows on the large message's pages could not be read). Or,
// with everything in the file and no log, the file cut in its last page or
// short of two pages its header names: the pages it no longer holds are
// zeros. The image is as long as the newest commit (or the header) says,
// its holes are exactly those pages, and the repair brings back every
// message whose pages are intact.
TEST_F(WalCheck, TheImageReadsWhatIsIntactAndNamesItsHoles) {
    const std::string big = "big " + std::string(12000, 'x');
    struct Made {
        std::string file;
        std::string log;
        std::size_t page = 0;
        std::vector<WalFrame> frames;  // of the log
        std::size_t first_commit = 0;  // the large message's commit frame
    };
    const auto make = [&](const std::string& id, bool all_in_file) {
        spool(id, 3);
        {
            auto conn = sql::Connection::open(db(id));
            EXPECT_TRUE(conn.ok());
            conn.value().truncate_wal();
        }
        for (const std::string& body : {big, std::string("after1"), std::string("after2")}) {
            EXPECT_TRUE(spool_message(id, "alice", body, rookery_dir()).ok());
        }
        if (all_in_file) {
            auto conn = sql::Connection::open(db(id));
            EXPECT_TRUE(conn.ok());
            conn.value().truncate_wal();
        }
        Made m;
        m.file = read_file(db(id));
        m.log = all_in_file ? std::string() : read_file(wal(id));
        m.page = page_size_of_db(m.file);
        if (!all_in_file) {
            m.frames = wal_frames_in_use(m.log);
            while (m.first_commit < m.frames.size() && !m.frames[m.first_commit].commits) {
                ++m.first_commit;
            }
        }
        return m;
    };
    struct Case {
        std::string name;
        bool all_in_file;
        // Damages the file or the log; the pages that must be holes.
        std::function<std::vector<uint32_t>(Made&)> damage;
        std::vector<std::string> back;  // at least these come back
        bool complete;                  // the log read whole
    };
    const std::vector<std::string> intact = {"m1", "m2", "m3", "after1", "after2"};
    const std::vector<Case> cases = {
        {"newest-last-page", false,
         [](Made& m) {
             const WalFrame* last = &m.frames[0];
             for (std::size_t i = 0; i <= m.first_commit; ++i) {
                 if (m.frames[i].page > last->page) last = &m.frames[i];
             }
             EXPECT_GT(last->page, m.file.size() / m.page) << "the message added no page";
             m.log[last->offset + 24 + 200] ^= 0x01;
             return std::vector<uint32_t>{last->page};
         },
         intact, false},
        {"first-page",
         false,
         [](Made& m) {
             EXPECT_EQ(m.frames[0].page, 1u) << "the message did not rewrite page 1";
             m.log[m.frames[0].offset + 24 + 200] ^= 0x01;
             return std::vector<uint32_t>{1};
         },
         {"m1", "m2", "m3", big, "after1", "after2"},
         false},
        // A frame of it zeroed but for its salts and checksum (so the next
        // frame still runs on from it), its page number with it: any page
        // between its neighbours' in the transaction may be the one it held.
        {"zeroed-frame", false,
         [](Made& m) {
             const std::size_t i = m.first_commit - 1;
             EXPECT_GT(i, 0u);
             const uint32_t before = m.frames[i - 1].page;
             const uint32_t after = m.frames[i + 1].page;
             EXPECT_GT(after, before + 2) << "no page between the neighbours but its own";
             const auto at = static_cast<std::ptrdiff_t>(m.frames[i].offset);
             std::fill_n(m.log.begin() + at, 8, '\0');
             std::fill_n(m.log.begin() + at + 24, m.page, '\0');
             std::vector<uint32_t> holes;
             for (uint32_t p = before + 1; p < after; ++p) {
                 bool later = false;
                 for (std::size_t j = m.first_commit + 1; j < m.frames.size(); ++j) {
                     later = later || m.frames[j].page == p;
                 }
                 if (!later) holes.push_back(p);
             }
             return holes;
         },
         intact, false},
        {"cut-in-last-page", true,
         [](Made& m) {
             const auto pages = static_cast<uint32_t>(m.file.size() / m.page);
             m.file.resize(m.file.size() - m.page + 100);
             return std::vector<uint32_t>{pages};
         },
         intact, true},
        {"cut-short-of-two-pages",
         true,
         [](Made& m) {
             const auto pages = static_cast<uint32_t>(m.file.size() / m.page);
             m.file.resize(m.file.size() - 2 * m.page);
             return std::vector<uint32_t>{pages - 1, pages};
         },
         {"m1", "m2", "m3"},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Made m = make(c.name, c.all_in_file);
        ASSERT_GT(m.page, 0u);
        const uint32_t named_by_file = named_pages(m.file);
        const std::vector<uint32_t> holes = c.damage(m);
        write_file(db(c.name), m.file);
        if (c.all_in_file) {
            fs::remove(wal(c.name));
        } else {
            write_file(wal(c.name), m.log);
        }

        std::string image = m.file;
        const auto salvage = sql::apply_wal(image, m.log);
        EXPECT_EQ(salvage.complete, c.complete) << salvage.unread;
        EXPECT_EQ(salvage.holes, holes);
        EXPECT_EQ(salvage.page_size, m.page);
        if (c.all_in_file) {
            EXPECT_EQ(image.size(), std::size_t{named_by_file} * m.page);
        } else {
            // As long as the newest commit says, and page 1 says so too.
            const std::size_t commit_size = be32_at(m.log, m.frames.back().offset + 4);
            EXPECT_EQ(image.size(), commit_size * m.page);
            EXPECT_EQ(named_pages(image), commit_size);
        }
        // SQLite reads by its id every message of the image whose pages are
        // intact.
        const fs::path copy = home() / ("image-" + c.name) / "spool.db";
        fs::create_directories(copy.parent_path());
        write_file(copy, image);
        std::vector<std::string> sqlite_reads;
        {
            sqlite3* h = nullptr;
            ASSERT_EQ(sqlite3_open(copy.c_str(), &h), SQLITE_OK);
            sqlite3_stmt* st = nullptr;
            ASSERT_EQ(
                sqlite3_prepare_v2(h, "SELECT body FROM messages WHERE id = ?1", -1, &st, nullptr),
                SQLITE_OK);
            for (int id = 1; id <= 10; ++id) {
                sqlite3_reset(st);
                sqlite3_bind_int(st, 1, id);
                if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) == SQLITE_TEXT) {
                    sqlite_reads.emplace_back(
                        reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
                }
            }
            sqlite3_finalize(st);
            sqlite3_close(h);
        }
        for (const auto& body : c.back) {
            EXPECT_NE(std::find(sqlite_reads.begin(), sqlite_reads.end(), body), sqlite_reads.end())
                << body.substr(0, 8);
        }

        const auto back = read_out(c.name, c.name + "-new");
        for (const auto& body : c.back) {
            EXPECT_NE(std::find(back.begin(), back.end(), body), back.end()) << body.substr(0, 8);
        }
    }
}

}  // namespace
}  // namespace rook::test
