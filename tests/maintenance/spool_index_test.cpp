// A spool whose index of waiting rows disagrees with its table: a stale
// index page (here one copied back from an earlier state of the file, as a
// log frame written by a faulty program would leave it) lists a message
// that the table marks delivered. The file passes SQLite's quick check.
// Before the fault was mended, every hook and `poll --once` printed that
// message again while the messages behind it never reached `poll --once`,
// and `doctor` said Pass. Now the drains refuse the spool naming the repair,
// `doctor` finds it and `doctor --fix` rebuilds the index, every row kept.
// Such an index page cannot be told from a row whose delivered mark one
// flipped bit set (serial type 8 turned 9): the index is then the only
// witness that the message still waited, so the rebuild marks it waiting
// again and the row names it, Fail, as one that may have been shown.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "live/wrapper/final_words.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

constexpr const char* kSession = "sess-index";

class SpoolIndex : public TempHomeTest {
  protected:
    void SetUp() override {
        TempHomeTest::SetUp();
        write_file(perch_dir("bob") / "ready", "");
        write_file(info_file("bob"),
                   R"({"rook_id":"bob","started":"2026-01-01 10:00:00 PST","mode":"listen",)"
                   R"("pid":4242,"session_id":")" +
                       std::string(kSession) + R"(","state":"live","parent_pid":1})");
    }

    fs::path db() const { return perch_dir("bob") / "spool.db"; }

    // The log copied into the database file and emptied.
    void into_file() {
        auto conn = sql::Connection::open(db());
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    }

    // The page size and root page of the index of waiting rows.
    std::pair<std::size_t, std::size_t> index_page() {
        auto conn = sql::Connection::open(db());
        EXPECT_TRUE(conn.ok());
        auto size = conn.value().prepare("PRAGMA page_size");
        EXPECT_TRUE(size.ok() && size.value().step().ok());
        auto root = conn.value().prepare(
            "SELECT rootpage FROM sqlite_schema WHERE name = 'messages_waiting'");
        EXPECT_TRUE(root.ok() && root.value().step().ok());
        return {static_cast<std::size_t>(size.value().column_int(0)),
                static_cast<std::size_t>(root.value().column_int(0))};
    }

    ProcResult send(const std::string& body) {
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook({"send", "bob", "alice"}, opts);
    }

    ProcResult hook(const std::string& command) {
        RunOptions opts;
        opts.stdin_text = std::string(R"({"session_id":")") + kSession + R"("})";
        return run_rook({command}, opts);
    }

    ProcResult poll_once() {
        RunOptions bounded;
        bounded.timeout_ms = 20000;
        return run_rook({"poll", "bob", "--once"}, bounded);
    }

    static std::string context_of(const std::string& out) {
        return nlohmann::json::parse(out)
            .at("hookSpecificOutput")
            .at("additionalContext")
            .get<std::string>();
    }

    // Makes the index list m1, delivered by a hook, again: its page as it
    // was while m1 waited is written back over the current one.
    void stale_index_lists_delivered_m1() {
        ASSERT_EQ(send("m1").exit_code, 0);
        into_file();
        const auto [page_size, root] = index_page();
        const std::string before = read_file(db());
        const auto shown = hook("hook-prompt");
        ASSERT_EQ(shown.exit_code, 0) << shown.err;
        ASSERT_NE(context_of(shown.out).find(">m1<"), std::string::npos) << shown.out;
        into_file();
        std::string now = read_file(db());
        ASSERT_GE(before.size(), root * page_size);
        now.replace((root - 1) * page_size, page_size, before.substr((root - 1) * page_size, page_size));
        write_file(db(), now);
        ASSERT_TRUE(sql::quick_check_file(db()).ok());
    }
};

TEST_F(SpoolIndex, DrainsRefuseItDoctorFindsItAndFixRebuildsIt) {
    stale_index_lists_delivered_m1();
    ASSERT_EQ(send("m2").exit_code, 0);
    ASSERT_EQ(send("m3").exit_code, 0);

    // No drain hands m1 over again, nor anything behind it: each names the
    // repair. hook-check, run at every tool call, stays silent; hook-prompt
    // says it in one line; both exit 0.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const auto check = hook("hook-check");
        EXPECT_EQ(check.exit_code, 0);
        EXPECT_EQ(check.out, "");
        const auto prompt = hook("hook-prompt");
        EXPECT_EQ(prompt.exit_code, 0);
        const std::string line = context_of(prompt.out);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_TRUE(line.starts_with("[rook] The messages waiting for perch bob cannot be shown: "))
            << line;
        EXPECT_NE(line.find("(run `$ROOK doctor --fix"), std::string::npos) << line;
        EXPECT_EQ(line.find("m1"), std::string::npos) << line;
        const auto polled = poll_once();
        EXPECT_EQ(polled.exit_code, 1);
        EXPECT_EQ(polled.out, "");
        EXPECT_NE(polled.err.find("rook doctor --fix"), std::string::npos) << polled.err;
    }

    const auto found = run_rook({"doctor"});
    EXPECT_EQ(found.exit_code, 1);
    EXPECT_NE(found.out.find("Fail  spool:bob  the indexes of spool " + db().string() +
                             " disagree with its table"),
              std::string::npos)
        << found.out;

    const auto fixed = run_rook({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("Fail  spool:bob  the indexes of spool"), std::string::npos)
        << fixed.out;
    EXPECT_NE(fixed.out.find("rebuilt them from the table, every message kept, and message(s) 1 "
                             "wait again: the index listed them waiting where the table marks "
                             "them delivered"),
              std::string::npos)
        << fixed.out;
    EXPECT_NE(fixed.out.find("may have been shown already"), std::string::npos) << fixed.out;
    const auto again = run_rook({"doctor"});
    EXPECT_EQ(again.out.find("spool:bob"), std::string::npos) << again.out;
    EXPECT_TRUE(check_spool_indexes(db()).ok());

    // Every row kept: m1 waits again (named above), m2 and m3 arrive once.
    const auto p1 = poll_once();
    EXPECT_EQ(p1.exit_code, 0) << p1.err;
    EXPECT_NE(p1.out.find(">m1<"), std::string::npos) << p1.out;
    const auto shown = hook("hook-prompt");
    EXPECT_EQ(context_of(shown.out).find(">m1<"), std::string::npos) << shown.out;
    EXPECT_NE(context_of(shown.out).find(">m2<"), std::string::npos) << shown.out;
    EXPECT_NE(context_of(shown.out).find(">m3<"), std::string::npos) << shown.out;
    EXPECT_EQ(hook("hook-prompt").out, "");
    EXPECT_EQ(pending_count("bob", rookery_dir()).value(), 0);
}

// A listener's kept connection reads through the same index: it refuses
// the spool too instead of printing m1 again at each start.
TEST_F(SpoolIndex, KeptSpoolRefusesRowsItsTableMarksDelivered) {
    stale_index_lists_delivered_m1();
    auto kept = KeptSpool::open("bob", rookery_dir());
    ASSERT_TRUE(kept.ok()) << kept.error();
    auto after = kept.value().waiting_after(0, 0);
    ASSERT_FALSE(after.ok());
    EXPECT_TRUE(is_spool_damage(after.error())) << after.error();
    // Rows named by id are looked up in the table itself.
    auto listed = kept.value().waiting_listed({1});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_TRUE(listed.value().empty());
}

// The final words of a Psyche (commune briefs waiting in its spool) are
// read by peek_all, which goes through the same index: a brief that one
// final run took must not be given to a later one when a stale index page
// lists it again. The read refuses the spool as the drains do. The index
// is then the only witness that the brief still waited (a flipped bit in
// its row's header leaves the same bytes): the rebuild names it and gives
// it again, with the later brief, rather than lose it.
TEST_F(SpoolIndex, AFinalWordTakenOnceIsNotGivenToALaterFinalRun) {
    const std::string psyche = "carol-psyche";
    const fs::path file = perch_dir(psyche) / "spool.db";
    const auto brief = [](const std::string& words) {
        return R"(<EVENT type="commune" timestamp="2026-01-01T10:00:00+00:00">)" + words +
               "</EVENT>";
    };
    const auto into_psyche_file = [&] {
        auto conn = sql::Connection::open(file);
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    };
    ASSERT_TRUE(spool_message(psyche, "", brief("first brief"), rookery_dir()).ok());
    into_psyche_file();
    std::size_t page_size = 0, root = 0;
    {
        auto conn = sql::Connection::open(file);
        ASSERT_TRUE(conn.ok());
        auto size = conn.value().prepare("PRAGMA page_size");
        ASSERT_TRUE(size.ok() && size.value().step().ok());
        auto index = conn.value().prepare(
            "SELECT rootpage FROM sqlite_schema WHERE name = 'messages_waiting'");
        ASSERT_TRUE(index.ok() && index.value().step().ok());
        page_size = static_cast<std::size_t>(size.value().column_int(0));
        root = static_cast<std::size_t>(index.value().column_int(0));
    }
    const std::string before = read_file(file);
    const auto ignore = [](const std::string&) {};

    // The first final run takes the brief.
    const wrapper::FinalWords first = wrapper::waiting_final_words(psyche, ignore);
    ASSERT_EQ(first.parts, std::vector<std::string>{brief("first brief")});
    wrapper::mark_final_words_taken(psyche, first);
    into_psyche_file();
    std::string now = read_file(file);
    ASSERT_GE(before.size(), root * page_size);
    now.replace((root - 1) * page_size, page_size, before.substr((root - 1) * page_size, page_size));
    write_file(file, now);
    ASSERT_TRUE(sql::quick_check_file(file).ok());
    ASSERT_TRUE(spool_message(psyche, "", brief("second brief"), rookery_dir()).ok());

    // A later final run is not given the taken brief again.
    const auto peeked = peek_all(psyche, rookery_dir());
    ASSERT_FALSE(peeked.ok());
    EXPECT_TRUE(is_spool_damage(peeked.error())) << peeked.error();
    EXPECT_TRUE(wrapper::waiting_final_words(psyche, ignore).parts.empty());

    const auto rebuilt = rebuild_spool_indexes(psyche, rookery_dir());
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
    EXPECT_EQ(rebuilt.value().witnessed, std::vector<int64_t>{1});
    EXPECT_TRUE(rebuilt.value().unlisted.empty());
    EXPECT_EQ(wrapper::waiting_final_words(psyche, ignore).parts,
              (std::vector<std::string>{brief("first brief"), brief("second brief")}));
}

}  // namespace
}  // namespace rook::test
