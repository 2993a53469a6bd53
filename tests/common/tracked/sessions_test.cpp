// The sessions log against real git: appends, refreshes, seals, refusals,
// and no lost rows when appends and seals run at the same time.

#include "common/tracked/sessions.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::git_in;

// Checks sessions.log, which sits in an agent's worktree and holds one line per pair of session
// and trigger. append_session_entry makes the seed and worktree when needed, then adds a row or
// refreshes an existing one. seal_and_rotate commits the rows to the agent's branch and then
// empties the file, so a row is found in the log or in an earlier commit. The helpers are tied to
// ag1 and read the current state on each call; commit_count needs the worktree to exist and starts
// at 1, the seed's root commit.
class SessionsTest : public test::TrackedTest {
  protected:
    fs::path log() const { return agent_dir("ag1") / "sessions.log"; }
    std::vector<SessionEntry> rows() const { return parse_session_lines(test::read_file(log())); }
    std::string commit_count() const {
        return git_in(agent_dir("ag1"), {"rev-list", "--count", "HEAD"});
    }
};

TEST_F(SessionsTest, FirstAppendCreatesSeedWorktreeAndOneRow) {
    auto r = append_session_entry("ag1", "uuid-1", "boot");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_TRUE(fs::exists(seed() / "HEAD"));
    const std::string text = test::read_file(log());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].session_uuid, "uuid-1");
    EXPECT_EQ(rows()[0].trigger, "boot");
    // "2000-01-01T00:00:00Z" has 20 characters, so fractional seconds or a numeric offset would
    // fail.
    EXPECT_EQ(rows()[0].ts.size(), 20u);  // "%Y-%m-%dT%H:%M:%SZ"
    EXPECT_EQ(rows()[0].ts.back(), 'Z');
}

TEST_F(SessionsTest, RefusalsTouchNothing) {
    auto bad_trigger = append_session_entry("ag1", "uuid-1", "gibberish");
    ASSERT_FALSE(bad_trigger.ok());
    EXPECT_EQ(bad_trigger.error().kind, TrackedError::Kind::InvalidTrigger);
    EXPECT_EQ(bad_trigger.error().text, "gibberish");
    auto empty_trigger = append_session_entry("ag1", "uuid-1", "");
    ASSERT_FALSE(empty_trigger.ok());
    EXPECT_EQ(empty_trigger.error().kind, TrackedError::Kind::InvalidTrigger);
    // The trigger is checked before the worktree is made; otherwise a refused call would leave a
    // folder behind.
    EXPECT_FALSE(fs::exists(agent_dir("ag1")));

    auto bad_append = append_session_entry("../etc", "uuid-1", "boot");
    auto bad_seal = seal_and_rotate("../etc", 1);
    ASSERT_FALSE(bad_append.ok());
    ASSERT_FALSE(bad_seal.ok());
    EXPECT_EQ(bad_append.error().kind, TrackedError::Kind::InvalidId);
    EXPECT_EQ(bad_seal.error().kind, TrackedError::Kind::InvalidId);
    EXPECT_EQ(bad_seal.error().text, "../etc");
    // Still no seed after four refusals, so neither a bad trigger nor a bad id gets as far as the
    // bootstrap.
    EXPECT_FALSE(fs::exists(seed()));
}

TEST_F(SessionsTest, OneRowPerSessionAndTriggerRefreshedInPlace) {
    // The same session with four triggers gives four rows: the key is the pair, not the session
    // alone.
    for (const char* t : {"boot", "pulse", "commune", "signoff"})
        ASSERT_TRUE(append_session_entry("ag1", "s1", t).ok());
    auto got = rows();
    ASSERT_EQ(got.size(), 4u);
    const std::vector<std::string> order = {"boot", "pulse", "commune", "signoff"};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(got[i].session_uuid, "s1");
        EXPECT_EQ(got[i].trigger, order[i]);
    }

    // An older row for the same pair gets the new time and keeps its place;
    // a malformed line is dropped by the rewrite.
    test::write_file(log(), compose_session_line("2000-01-01T00:00:00Z", "s1", "pulse") +
                                "garbage\n" +
                                compose_session_line("2000-01-01T00:00:00Z", "s2", "pulse"));
    // Three lines go in and two rows come out: s1 first with a fresh time, s2 with its time
    // unchanged, and the garbage line gone.
    ASSERT_TRUE(append_session_entry("ag1", "s1", "pulse").ok());
    got = rows();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].session_uuid, "s1");
    EXPECT_NE(got[0].ts, "2000-01-01T00:00:00Z");
    EXPECT_EQ(got[1].ts, "2000-01-01T00:00:00Z");
    EXPECT_EQ(test::read_file(log()).find("garbage"), std::string::npos);
}

TEST_F(SessionsTest, SessionIdWithLineFeedsStaysOnOneLine) {
    ASSERT_TRUE(append_session_entry("ag1", "uuid\nwith\nnewline", "pulse").ok());
    const std::string text = test::read_file(log());
    // Written raw, the two line feeds in the id would make this 3 and break the row into pieces.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_EQ(text.back(), '\n');
    // Each line feed is stored as two characters, a backslash and an n.
    EXPECT_NE(text.find("uuid\\nwith\\nnewline"), std::string::npos);
}

TEST_F(SessionsTest, UnreadableLogIsNotOverwritten) {
    ASSERT_TRUE(append_session_entry("ag1", "s1", "boot").ok());
    // A good row followed by bytes that are not valid UTF-8. An append rewrites the file, so going
    // on from a partial read could lose rows; the call has to fail with the file unchanged.
    const std::string bad = compose_session_line("t", "s0", "boot") + "\xff\xfe\n";
    test::write_file(log(), bad);
    auto r = append_session_entry("ag1", "s1", "pulse");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TrackedError::Kind::Io);
    EXPECT_EQ(test::read_file(log()), bad);
}

TEST_F(SessionsTest, SealWithoutRowsCommitsNothing) {
    ASSERT_TRUE(seal_and_rotate("ag1", 1).ok());
    EXPECT_FALSE(fs::exists(log()));
    // The seal made the worktree, but its branch holds nothing beyond the seed's root commit.
    EXPECT_EQ(commit_count(), "1");

    // Blank lines are not rows, so there is nothing to commit and the file is not emptied either.
    test::write_file(log(), "\n  \n\n");
    ASSERT_TRUE(seal_and_rotate("ag1", 2).ok());
    EXPECT_EQ(test::read_file(log()), "\n  \n\n");
    EXPECT_EQ(commit_count(), "1");
}

TEST_F(SessionsTest, SealCommitsTheRowsThenEmptiesTheLog) {
    for (const char* s : {"s1", "s2", "s3"})
        ASSERT_TRUE(append_session_entry("ag1", s, "pulse").ok());
    const std::string before = test::read_file(log());
    auto r = seal_and_rotate("ag1", 7);
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The root commit plus one seal.
    EXPECT_EQ(commit_count(), "2");
    EXPECT_EQ(git_in(agent_dir("ag1"), {"log", "-1", "--format=%s"}), "sessions: ag1 seal gen 7");
    // git_in returns the output without its final newline, so it is added back before comparing
    // with the whole file.
    EXPECT_EQ(git_in(agent_dir("ag1"), {"show", "HEAD:sessions.log"}) + "\n", before);
    EXPECT_EQ(test::read_file(log()), "");

    ASSERT_TRUE(append_session_entry("ag1", "s4", "boot").ok());
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].session_uuid, "s4");
    // The new append touched just the working file; the sealed commit still has its three rows.
    EXPECT_EQ(parse_session_lines(git_in(agent_dir("ag1"), {"show", "HEAD:sessions.log"})).size(),
              3u);
}

TEST_F(SessionsTest, FailedSealKeepsEveryRowAndStagesNothing) {
    ASSERT_TRUE(append_session_entry("ag1", "s1", "boot").ok());
    const std::string before = test::read_file(log());
    // Someone else holds the worktree's index lock: the commit cannot run.
    const std::string git_dir = git_in(agent_dir("ag1"), {"rev-parse", "--absolute-git-dir"});
    // A linked worktree's index lives in its own folder inside the seed, hence the lookup above.
    // git creates index.lock exclusively and gives up when it already exists.
    test::write_file(fs::path(git_dir) / "index.lock", "");
    auto r = seal_and_rotate("ag1", 1);
    // Removed before the ASSERT, which would leave the test with the lock in place.
    fs::remove(fs::path(git_dir) / "index.lock");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TrackedError::Kind::GitFailed);
    // The log may be emptied only after the commit has succeeded; the other order would lose s1
    // here.
    EXPECT_EQ(test::read_file(log()), before);
    EXPECT_EQ(git_in(agent_dir("ag1"), {"diff", "--cached", "--name-only"}), "");
}

TEST_F(SessionsTest, ConcurrentAppendsAndSealsLoseNoRow) {
    // Creates the seed and worktree up front, so the threads compete for the log and not for the
    // bootstrap.
    ASSERT_TRUE(append_session_entry("ag1", "warm-up", "boot").ok());
    constexpr int kWriters = 6, kRowsEach = 5;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w, &failures] {
            for (int i = 0; i < kRowsEach; ++i) {
                // Ids run from w0-0 to w5-4, 30 in all. Being distinct, no append refreshes
                // another's row, and each id must turn up later.
                auto id = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (!append_session_entry("ag1", id, "pulse").ok()) ++failures;
            }
        });
    }
    // One thread does the four seals, so they interleave with the writers but not with each other.
    threads.emplace_back([&failures] {
        for (std::uint32_t gen = 1; gen <= 4; ++gen) {
            if (!seal_and_rotate("ag1", gen).ok()) ++failures;
        }
    });
    // The log and history are read only once all threads are done. Their failures are counted in
    // an atomic and asserted here, on the test's own thread.
    for (auto& t : threads) t.join();
    ASSERT_EQ(failures.load(), 0);

    // Every row is either still in the log or in one of the seal commits.
    std::set<std::string> seen;
    for (const auto& row : rows()) seen.insert(row.session_uuid);
    // The pattern picks out the seal commits and skips the root commit, which has no sessions.log
    // to show.
    std::istringstream shas(
        git_in(agent_dir("ag1"), {"log", "--format=%H", "--grep=^sessions: ag1 seal gen"}));
    for (std::string sha; std::getline(shas, sha);) {
        // A seal holds just the rows logged since the one before, so the seals and the current log
        // have to be joined. Being a set, seen proves that no row is lost, not that each occurs
        // once.
        for (const auto& row :
             parse_session_lines(git_in(agent_dir("ag1"), {"show", sha + ":sessions.log"}))) {
            seen.insert(row.session_uuid);
        }
    }
    for (int w = 0; w < kWriters; ++w) {
        for (int i = 0; i < kRowsEach; ++i) {
            const auto id = "w" + std::to_string(w) + "-" + std::to_string(i);
            EXPECT_TRUE(seen.count(id)) << id << " lost";
        }
    }
}

}  // namespace
}  // namespace rook
