/*
 * Checks that forking copies one agent's stored context to a new id and commits it there, leaving
 * the source alone. Sources are first stored and committed in their own worktrees, then forked
 * with standard error captured, because refusals come back as the result while a failed commit is
 * only reported as text. The tests cover the order of refusals, contexts that survive only on a
 * branch, the commit's subject and files, and a fork made without git.
 */
#include "live/fork.h"

#include <gtest/gtest.h>

#include <string>

#include "common/home/paths.h"
#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
#include "live/live_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::git_in;

class ForkTest : public test::TrackedTest {
  protected:
    // Stores a context the way a real agent has it, written in the worktree and committed on the
    // agent's branch. The commit matters to tests that delete the folder and expect the branch to
    // keep the text. A failed assertion here ends only this helper, not the calling test.
    void store(const std::string& id, const std::string& context,
               const std::optional<std::string>& memformat = std::nullopt) {
        auto wt = ensure_agent_worktree(id);
        ASSERT_TRUE(wt.ok()) << wt.error().display();
        write_file(wt.value() / "live_context.md", context);
        std::vector<std::string> files = {"live_context.md"};
        if (memformat) {
            write_file(wt.value() / "memformat.xml", *memformat);
            files.push_back("memformat.xml");
        }
        ASSERT_TRUE(commit_agent_payload(wt.value(), files, "store").ok());
    }

    // fork_files_only with standard error captured.
    Status<> fork(const std::string& src, const std::string& new_id, std::string& err) {
        // The capture must be closed before returning, so err is filled for refusals as well as
        // successes.
        testing::internal::CaptureStderr();
        auto r = fork_files_only(src, new_id);
        err = testing::internal::GetCapturedStderr();
        return r;
    }
};

// Some rows break two rules at once to fix the order: the first has two bad ids and names the
// source, and the missing source "nobody" with a perched target still reports the collision.
TEST_F(ForkTest, RefusalsComeInOrderAndChangeNothing) {
    store("src", "ctx body\n");
    store("taken", "someone else's context\n");
    fs::create_directories(perch_dir("perched"));
    write_file(info_file("perched"), "{}");
    // A perch directory without a record is no collision.
    fs::create_directories(perch_dir("bare"));

    const std::string bad_id =
        "invalid agent_id '../etc/passwd': must match [A-Za-z0-9_-]{1,64}";
    struct Case {
        std::string src, new_id, refusal;
    };
    const Case cases[] = {
        {"../etc/passwd", "../x", "INVALID_SRC:../etc/passwd (" + bad_id + ")"},
        {"src", "../etc/passwd", "INVALID_NEW_ID:../etc/passwd (" + bad_id + ")"},
        {"src", "src", "INVALID_FORK:src src and new_id must differ"},
        {"src", "perched", "COLLISION:perched already has a perch (use a different new_id)"},
        {"nobody", "perched", "COLLISION:perched already has a perch (use a different new_id)"},
        {"src", "taken", "COLLISION:taken already has a stored context (use a different new_id)"},
        {"nobody", "fresh", "NO_CONTEXT:nobody (no agents/nobody/live_context.md — nothing to fork)"},
    };
    for (const auto& c : cases) {
        std::string err;
        auto r = fork(c.src, c.new_id, err);
        ASSERT_FALSE(r) << c.src << " -> " << c.new_id;
        EXPECT_EQ(r.error(), c.refusal);
    }
    EXPECT_EQ(read_file(agent_dir("taken") / "live_context.md"), "someone else's context\n");
    // Only the context file is checked, because a fork refused for its source may already have
    // made the target's branch.
    EXPECT_FALSE(fs::exists(agent_dir("fresh") / "live_context.md"));
    std::string err;
    EXPECT_TRUE(fork("src", "bare", err));
}

TEST_F(ForkTest, AContextLeftOnItsBranchIsACollision) {
    store("src", "ctx body\n");
    store("old", "the old agent's context\n");
    // Its folder deleted by hand; the branch keeps the context.
    fs::remove_all(agent_dir("old"));
    std::string err;
    auto r = fork("src", "old", err);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "COLLISION:old already has a stored context (use a different new_id)");
    // git_in returns the output without its final line feed, which the stored text does have.
    EXPECT_EQ(git_in(seed(), {"show", "a-old:live_context.md"}), "the old agent's context");
    // A commit made by the refused fork would raise this count.
    EXPECT_EQ(git_in(seed(), {"rev-list", "--count", "a-old"}), "2");

    // A branch without a context (left by a fork refused for its source)
    // takes a fork.
    ASSERT_FALSE(fork("nobody", "spare", err));
    // With the folder gone, only the branch is left, so the next fork has to judge by the branch's
    // content.
    fs::remove_all(agent_dir("spare"));
    ASSERT_TRUE(fork("src", "spare", err)) << err;
    EXPECT_EQ(read_file(agent_dir("spare") / "live_context.md"), "ctx body\n");
}

TEST_F(ForkTest, CopiesTheContextAndCommitsItUnderTheNewId) {
    struct Case {
        std::optional<std::string> memformat;
        std::string label;
    };
    // The commit label depends on what was copied: memformat when the source has that file,
    // live_context otherwise.
    const Case cases[] = {{"<memformat v=\"1\"/>\n", "memformat"}, {std::nullopt, "live_context"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string src = "src" + std::to_string(n);
        // The counter moves on only after both names are built, giving src0 with new0 and src1
        // with new1.
        const std::string dst = "new" + std::to_string(n++);
        SCOPED_TRACE(c.label);
        store(src, "ctx body\n", c.memformat);
        std::string err;
        ASSERT_TRUE(fork(src, dst, err));
        EXPECT_EQ(err, "");
        EXPECT_EQ(read_file(agent_dir(dst) / "live_context.md"), "ctx body\n");
        EXPECT_EQ(fs::exists(agent_dir(dst) / "memformat.xml"), c.memformat.has_value());
        if (c.memformat) {
            EXPECT_EQ(read_file(agent_dir(dst) / "memformat.xml"), *c.memformat);
        }
        EXPECT_EQ(git_in(agent_dir(dst), {"log", "-1", "--pretty=%s"}),
                  "context-save: " + dst + " " + c.label + " — fork");
        // The empty format suppresses the commit header, so the output holds only file names.
        const std::string committed =
            git_in(agent_dir(dst), {"show", "--name-only", "--pretty=format:", "HEAD"});
        EXPECT_NE(committed.find("live_context.md"), std::string::npos);
        EXPECT_NE(committed.find("info.json"), std::string::npos);
        // The source is untouched.
        EXPECT_EQ(read_file(agent_dir(src) / "live_context.md"), "ctx body\n");
    }
}

TEST_F(ForkTest, WithoutGitTheCopiesStayAndTheCommitFailureIsNamed) {
    // A source stored without git: plain files where its worktree would be.
    write_file(agent_dir("src") / "live_context.md", "ctx body\n");
    // Git is hidden only after the source is in place and stays hidden until the test ends.
    test::NoGitOnPath no_git;
    std::string err;
    // A failed commit does not fail the fork: the copies are already on disk, and the caller
    // learns of it through standard error.
    ASSERT_TRUE(fork("src", "dst", err));
    EXPECT_EQ(read_file(agent_dir("dst") / "live_context.md"), "ctx body\n");
    EXPECT_NE(err.find("[fork] tracked commit failed for dst (payload still on disk): "),
              std::string::npos)
        << err;
}

}  // namespace
}  // namespace rook
