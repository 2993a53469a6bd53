// The health summary of the tracked directory, against real git.

#include "common/tracked/health.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
#include "common/tracked/sessions.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

class HealthTest : public test::TrackedTest {
  protected:
    static const WorktreeRow* find_row(const TrackedStatus& s, WorktreeScope scope,
                                       const std::string& name) {
        auto it = std::find_if(s.rows.begin(), s.rows.end(), [&](const WorktreeRow& r) {
            return r.scope == scope && r.name == name;
        });
        return it == s.rows.end() ? nullptr : &*it;
    }
};

TEST_F(HealthTest, FreshHomeHasNoSeed) {
    auto s = doctor_status();
    EXPECT_FALSE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
    EXPECT_TRUE(s.orphans.empty());
}

TEST_F(HealthTest, MissingGitIsReportedAlone) {
    ASSERT_TRUE(ensure_seed().ok());
    test::NoGitOnPath no_git;
    auto s = doctor_status();
    EXPECT_TRUE(s.git_missing);
    EXPECT_FALSE(s.seed_initialized);
    EXPECT_TRUE(s.rows.empty());
}

TEST_F(HealthTest, WorktreeStatesFollowTheirFilesAndCommits) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    ASSERT_TRUE(ensure_project_worktree("proj").ok());

    auto s = doctor_status();
    EXPECT_TRUE(s.seed_initialized);
    EXPECT_FALSE(s.git_missing);
    EXPECT_NE(find_row(s, WorktreeScope::Bare, ""), nullptr);
    const WorktreeRow* agent = find_row(s, WorktreeScope::Agent, "ag1");
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(agent->branch, "a-ag1");
    EXPECT_EQ(agent->state, WorktreeState::clean());
    const WorktreeRow* project = find_row(s, WorktreeScope::Project, "proj");
    ASSERT_NE(project, nullptr);
    EXPECT_EQ(project->branch, "p-proj");

    test::write_file(wt.value() / "a.md", "a\n");
    test::write_file(wt.value() / "b.md", "b\n");
    s = doctor_status();
    EXPECT_EQ(find_row(s, WorktreeScope::Agent, "ag1")->state, WorktreeState::dirty(2));

    ASSERT_TRUE(commit_agent_payload(wt.value(), {"a.md", "b.md"}, "save").ok());
    s = doctor_status();
    EXPECT_EQ(find_row(s, WorktreeScope::Agent, "ag1")->state, WorktreeState::local_only(1));
    // Only reads: nothing new to commit afterwards.
    EXPECT_EQ(test::git_in(wt.value(), {"status", "--porcelain"}), "");
}

// The sessions log waits in the working file for its seal: whether git
// sees it untracked, or tracked and changed since its last commit (the
// first status line then starts with a blank), it alone leaves the
// worktree clean; every other changed path still counts.
TEST_F(HealthTest, AChangedSessionsLogAloneLeavesTheWorktreeClean) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    const fs::path dir = wt.value();
    ASSERT_TRUE(append_session_entry("ag1", "s-1", "boot").ok());
    ASSERT_EQ(test::git_in(dir, {"status", "--porcelain"}), "?? sessions.log");
    EXPECT_EQ(find_row(doctor_status(), WorktreeScope::Agent, "ag1")->state,
              WorktreeState::clean());

    // Sealed once (committed, then emptied), then a row of the next
    // generation: the log is tracked and modified.
    ASSERT_TRUE(seal_and_rotate("ag1", 1).ok());
    ASSERT_TRUE(append_session_entry("ag1", "s-2", "boot").ok());
    ASSERT_EQ(test::git_in(dir, {"status", "--porcelain"}), " M sessions.log");
    EXPECT_EQ(find_row(doctor_status(), WorktreeScope::Agent, "ag1")->state,
              WorktreeState::local_only(1));

    // Staged, and staged with a further change.
    test::git_in(dir, {"add", "sessions.log"});
    ASSERT_TRUE(append_session_entry("ag1", "s-2", "pulse").ok());
    ASSERT_EQ(test::git_in(dir, {"status", "--porcelain"}), "MM sessions.log");
    EXPECT_EQ(find_row(doctor_status(), WorktreeScope::Agent, "ag1")->state,
              WorktreeState::local_only(1));

    // Beside it, a tracked file changed in the worktree (listed first, with
    // its leading blank) and an untracked one still count.
    test::write_file(dir / "a.md", "a\n");
    ASSERT_TRUE(commit_agent_payload(dir, {"a.md"}, "save").ok());
    test::write_file(dir / "a.md", "a2\n");
    test::write_file(dir / "sessions.log.bak", "x\n");
    ASSERT_TRUE(append_session_entry("ag1", "s-3", "boot").ok());
    ASSERT_EQ(test::git_in(dir, {"status", "--porcelain"}).substr(0, 7), " M a.md");
    EXPECT_EQ(find_row(doctor_status(), WorktreeScope::Agent, "ag1")->state,
              WorktreeState::dirty(2));
}

// Entries of `git status --porcelain -z` as git writes them.
TEST(StatusChanges, CountsEachChangedPathButTheSessionsLog) {
    using namespace std::string_literals;
    struct Case {
        const char* label;
        std::string status;
        std::uint64_t changes;
    };
    const std::vector<Case> cases = {
        {"nothing", ""s, 0},
        {"log changed in the worktree", " M sessions.log\0"s, 0},
        {"log untracked", "?? sessions.log\0"s, 0},
        {"log staged and changed", "MM sessions.log\0"s, 0},
        {"log deleted", " D sessions.log\0"s, 0},
        {"another file first", " M a.md\0 M sessions.log\0"s, 1},
        {"a file in a folder of that name", "?? old/sessions.log\0"s, 1},
        {"a longer name", "?? sessions.log.bak\0"s, 1},
        {"a rename counts once", "R  b.md\0a.md\0 M sessions.log\0?? c.md\0"s, 2},
        {"a copy counts once", "C  b.md\0a.md\0"s, 1},
        {"no final separator", " M a.md"s, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(count_status_changes(c.status), c.changes);
    }
}

TEST_F(HealthTest, WorktreeWhoseFolderIsGoneIsAnOrphanOnce) {
    ASSERT_TRUE(ensure_agent_worktree("ag1").ok());
    ASSERT_TRUE(ensure_agent_worktree("ag2").ok());
    fs::remove_all(agent_dir("ag1"));
    auto s = doctor_status();
    EXPECT_EQ(s.orphans, std::vector<std::string>{"ag1"});
    EXPECT_EQ(find_row(s, WorktreeScope::Agent, "ag1"), nullptr);
    EXPECT_NE(find_row(s, WorktreeScope::Agent, "ag2"), nullptr);
    // Nothing was pruned: the entry is still registered.
    EXPECT_TRUE(fs::exists(seed() / "worktrees" / "ag1"));
}

}  // namespace
}  // namespace rook
