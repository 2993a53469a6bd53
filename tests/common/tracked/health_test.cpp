// The health summary of the tracked directory, against real git.

#include "common/tracked/health.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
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
