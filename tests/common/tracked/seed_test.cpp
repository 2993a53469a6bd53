// Seed repository, worktrees and commits against real git in a temporary
// home tree.

#include "common/tracked/seed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tracked/stamp.h"
#include "common/tracked/commit.h"
#include "common/tracked/sessions.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using test::git_status_code;

// Checks that the bare seed repository under tracked() is built on demand and that agent and
// project worktrees hang off it on branches a-<id> and p-<id>. Tests call an ensure function, then
// inspect the outcome through git_in and the file system as well as the returned Result.
// CommitTest builds on this: commit_agent_payload needs a worktree from ensure_agent_worktree, and
// its message gains trailers about the current directory. Failures are provoked by putting a fake
// git, or none, on the path for one scope. Warnings printed once per process are checked in child
// processes, where the flag starts clear.
class SeedTest : public test::TrackedTest {};

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2. An empty needle gives text.size() + 1, since find also matches it at the end.
std::size_t count_occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1))
        ++n;
    return n;
}

TEST_F(SeedTest, FirstCallBootstrapsTheSeedOnce) {
    auto first = ensure_seed();
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(first.value(), seed());
    EXPECT_TRUE(fs::exists(seed() / "HEAD"));
    EXPECT_EQ(git_in(seed(), {"symbolic-ref", "HEAD"}), "refs/heads/main");
    EXPECT_EQ(git_in(seed(), {"rev-list", "--count", "main"}), "1");
    // Subject, author name, committer name and author email are joined by bars, so one comparison
    // pins all four.
    EXPECT_EQ(git_in(seed(), {"log", "-1", "--format=%s|%an|%cn|%ae", "main"}),
              "init: tracked seed|tyx-bootstrap|tyx-bootstrap|" + std::string(kTrackedUserEmail));
    EXPECT_EQ(git_in(seed(), {"ls-tree", "main"}), "");  // the empty tree
    // With "never", git gc leaves the record of a worktree whose folder is missing, instead of
    // pruning it after the default delay.
    EXPECT_EQ(git_in(seed(), {"config", "gc.worktreePruneExpire"}), "never");
    EXPECT_EQ(git_in(seed(), {"config", "core.autocrlf"}), "false");
    EXPECT_EQ(git_in(seed(), {"config", "core.eol"}), "lf");
    // git config exits non-zero for a key that is not set. Without --local the lookup also reads
    // the global file, so this holds only where the test environment has no user.name there
    // either.
    EXPECT_NE(git_status_code(seed(), {"config", "user.name"}), 0);  // identity never stored

    // The second call must find a finished seed and leave it alone; the same sha shows that main
    // was neither extended nor rebuilt.
    const std::string main_sha = git_in(seed(), {"rev-parse", "main"});
    auto second = ensure_seed();
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second.value(), seed());
    EXPECT_EQ(git_in(seed(), {"rev-parse", "main"}), main_sha);
    // No staging leftovers beside the seed.
    for (const auto& e : fs::directory_iterator(tracked())) EXPECT_EQ(e.path().filename(), "seed");
}

TEST_F(SeedTest, CreationThatFailsHalfWayLeavesNoSeedAndIsRedoneLater) {
    {
        // The fake lives only in this block, because the retry below needs the real git back on
        // the path.
        test::FakeGitOnPath fake;
        test::ScopedEnv mode("FAKE_GIT_MODE", "fail-on");
        // commit-tree writes the root commit without an index or a work tree, as a bare repository
        // requires. Failing there stops creation before main has a commit to point at.
        test::ScopedEnv fail("FAKE_GIT_FAIL_ON", "commit-tree");
        test::ScopedEnv real("FAKE_GIT_REAL", real_git_path_.string());
        auto r = ensure_seed();
        ASSERT_FALSE(r.ok());
        // GitFailed, not GitUnavailable: git could be started but reported an error.
        EXPECT_EQ(r.error().kind, TrackedError::Kind::GitFailed);
        EXPECT_THAT(r.error().text, ::testing::HasSubstr("injected failure"));
    }
    EXPECT_FALSE(fs::exists(seed()));
    // An empty tracked() rules out a leftover staging directory as well as a half-made seed.
    EXPECT_TRUE(fs::is_empty(tracked()));
    // ensure_seed is not called again here: asking for a worktree must build the missing seed by
    // itself.
    auto r = ensure_agent_worktree("ag1");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(git_in(seed(), {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
}

TEST_F(SeedTest, SeedLeftHalfMadeByAnEarlierRunIsFinished) {
    fs::create_directories(tracked());
    // A bare init already writes HEAD, but main has no commit yet, so the mere presence of that
    // file cannot be taken as proof of a finished seed.
    git_in(tracked(), {"init", "-q", "--bare", "seed"});  // cut short right after init
    auto r = ensure_agent_worktree("ag1");
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(git_in(seed(), {"log", "-1", "--format=%s", "main"}), "init: tracked seed");
    // The settings have to be filled in along with the commit; a repair that made only main would
    // fail here.
    EXPECT_EQ(git_in(seed(), {"config", "core.eol"}), "lf");
    EXPECT_EQ(git_in(r.value(), {"symbolic-ref", "--short", "HEAD"}), "a-ag1");
}

TEST_F(SeedTest, InvalidIdsAreRefusedBeforeAnythingIsCreated) {
    // Covers the empty id, path separators, dots, spaces, shell metacharacters and bytes outside
    // ASCII. Ids become both directory and branch names, so "../etc" would otherwise lead out of
    // the agents folder.
    for (const std::string id : {"", "../etc", "a/b", "a\\b", "a.b", "a b", "a;b", "a|b", "a$b",
                                 "a`b", "\xC3\xA9t\xC3\xA9"}) {
        auto agent = ensure_agent_worktree(id);
        ASSERT_FALSE(agent.ok()) << id;
        EXPECT_EQ(agent.error().kind, TrackedError::Kind::InvalidId);
        EXPECT_EQ(agent.error().text, id);
        auto project = ensure_project_worktree(id);
        ASSERT_FALSE(project.ok()) << id;
        EXPECT_EQ(project.error().kind, TrackedError::Kind::InvalidId);
    }
    // The id check has to come before the bootstrap: after every refusal above there is still no
    // seed.
    EXPECT_FALSE(fs::exists(seed()));
    EXPECT_FALSE(fs::exists(tracked() / "agents"));
    // Letters of both cases, digits, hyphens and underscores pass. This loop comes last because
    // its calls create the seed and the agents folder, which the checks above expect to be absent.
    for (const std::string id : {"a1", "X-Y-Z-9", "agent_007"})
        EXPECT_TRUE(ensure_agent_worktree(id).ok()) << id;
}

TEST_F(SeedTest, AgentAndProjectWorktreesLiveOnTheirBranches) {
    auto agent = ensure_agent_worktree("ag1");
    ASSERT_TRUE(agent.ok()) << agent.error().display();
    EXPECT_EQ(agent.value(), agent_dir("ag1"));
    // In a linked worktree .git is a small file pointing into the seed; a directory here would
    // mean a separate repository.
    EXPECT_TRUE(fs::is_regular_file(agent_dir("ag1") / ".git"));
    EXPECT_EQ(git_in(agent.value(), {"symbolic-ref", "--short", "HEAD"}), "a-ag1");

    auto again = ensure_agent_worktree("ag1");
    ASSERT_TRUE(again.ok());
    // git keeps one entry in the seed's worktrees folder per linked worktree, so a count of 1
    // shows the second call reused the first. The project worktree adds its own entry, so this
    // must be counted before it is made.
    EXPECT_EQ(std::distance(fs::directory_iterator(seed() / "worktrees"), fs::directory_iterator()),
              1);

    auto project = ensure_project_worktree("proj");
    ASSERT_TRUE(project.ok()) << project.error().display();
    EXPECT_EQ(project.value(), tracked() / "projects" / "proj");
    EXPECT_EQ(git_in(project.value(), {"symbolic-ref", "--short", "HEAD"}), "p-proj");
}

TEST_F(SeedTest, DeletedWorktreeComesBackOnItsBranchWithItsHistory) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    test::write_file(wt.value() / "live_context.md", "# context\n");
    ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md"}, "save").ok());
    // Only the folder goes. The branch, its commit and git's record of the worktree stay in the
    // seed, so the next call has to get past a stale record.
    fs::remove_all(wt.value());

    auto back = ensure_agent_worktree("ag1");
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_TRUE(fs::exists(back.value() / ".git"));
    EXPECT_EQ(git_in(back.value(), {"symbolic-ref", "--short", "HEAD"}), "a-ag1");
    // The text can only come from a checkout of a-ag1, since the folder was deleted.
    EXPECT_EQ(test::read_file(back.value() / "live_context.md"), "# context\n");
}

// Whether an agent may have a stored context is told without git and
// without creating anything: its worktree's file, an old flat file, or its
// branch in the seed, loose or packed.
TEST_F(SeedTest, AStoredContextIsFoundWithoutCreatingOne) {
    const fs::path agents = tracked() / "agents";
    EXPECT_FALSE(agent_context_may_exist("never"));
    // An id that would be refused elsewhere simply gives false here, as the function returns no
    // error.
    EXPECT_FALSE(agent_context_may_exist("a b"));
    EXPECT_FALSE(fs::exists(seed()));
    EXPECT_FALSE(fs::exists(agents / "never"));

    auto wt = ensure_agent_worktree("kept");
    ASSERT_TRUE(wt.ok());
    EXPECT_FALSE(agent_context_may_exist("never"));  // a seed, but no branch a-never
    // True although no context was ever saved: a branch alone is enough for "may exist", so
    // callers must still cope with a missing file.
    EXPECT_TRUE(agent_context_may_exist("kept"));    // its branch, no file yet
    test::write_file(wt.value() / "live_context.md", "# context\n");
    ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md"}, "save").ok());
    EXPECT_TRUE(agent_context_may_exist("kept"));
    fs::remove_all(wt.value());
    EXPECT_TRUE(agent_context_may_exist("kept"));  // the branch outlived its folder
    // pack-refs moves the branch from its own file under refs/heads into the single packed-refs
    // file.
    git_in(seed(), {"pack-refs", "--all"});
    // A precondition, hence ASSERT: if the loose file were still there, the next check would not
    // exercise the packed lookup.
    ASSERT_FALSE(fs::exists(seed() / "refs" / "heads" / "a-kept"));
    EXPECT_TRUE(agent_context_may_exist("kept"));  // packed
    EXPECT_FALSE(agent_context_may_exist("never"));

    // The old layout keeps the file directly under tracked(), named after the id; "flat" has
    // neither a branch nor a folder under agents.
    test::write_file(tracked() / "flat.md", "# old layout\n");
    EXPECT_TRUE(agent_context_may_exist("flat"));
    EXPECT_FALSE(fs::exists(agents / "never"));
    EXPECT_FALSE(fs::exists(agents / "flat"));
}

TEST_F(SeedTest, ExistingGitDirectoryIsUsedUntouched) {
    ASSERT_TRUE(ensure_seed().ok());
    // A .git folder holding just a config is no repository to git, as it has no HEAD. Success
    // therefore shows that its presence is enough and that its contents are not checked.
    fs::create_directories(agent_dir("old") / ".git");
    test::write_file(agent_dir("old") / ".git" / "config", "[core]\n\tbare = false\n");
    auto r = ensure_agent_worktree("old");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), agent_dir("old"));
    EXPECT_EQ(test::read_file(agent_dir("old") / ".git" / "config"), "[core]\n\tbare = false\n");
    // One entry, the config written above, means nothing was initialised inside the folder.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(agent_dir("old") / ".git"), fs::directory_iterator()),
        1);
}

TEST_F(SeedTest, MissingGitWarnsOnceAcrossOperations) {
    // In a fresh process, so that the once-per-process flag starts clear.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Expectations that fail in the child would not fail the parent, so the body folds its results
    // into the exit code, and the matcher then examines what the child wrote to stderr.
    EXPECT_EXIT(
        {
            test::NoGitOnPath no_git;
            auto a = ensure_seed();
            auto b = ensure_agent_worktree("ag1");
            auto c = append_session_entry("ag1", "s", "boot");
            const bool all_unavailable =
                !a.ok() && a.error().kind == TrackedError::Kind::GitUnavailable && !b.ok() &&
                b.error().kind == TrackedError::Kind::GitUnavailable && !c.ok() &&
                c.error().kind == TrackedError::Kind::GitUnavailable;
            std::exit(all_unavailable && !fs::exists(seed()) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0),
        ::testing::ResultOf(
            [](const std::string& err) {
                // Three operations fail for want of git, yet the full text must appear exactly
                // once.
                return count_occurrences(
                    err,
                    "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned "
                    "(commune/signoff still functional)\n");
            },
            1u));
}

// A plain agents/<id> directory, written while the worktree could not be
// made, is adopted instead of blocking `git worktree add` for ever.
TEST_F(SeedTest, PlainDirectoryIsAdoptedIntoANewWorktree) {
    // Building the seed first leaves the worktree as the one thing still to be made.
    ASSERT_TRUE(ensure_seed().ok());
    // The nested folder checks that adoption carries over subdirectories and not just top-level
    // files.
    fs::create_directories(agent_dir("ag1") / "notes");
    test::write_file(agent_dir("ag1") / "live_context.md", "\n## Pending Commune (written t)\nx\n");
    test::write_file(agent_dir("ag1") / "notes" / "a.txt", "a\n");

    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok()) << wt.error().display();
    EXPECT_TRUE(fs::exists(agent_dir("ag1") / ".git"));
    EXPECT_EQ(git_in(wt.value(), {"symbolic-ref", "--short", "HEAD"}), "a-ag1");
    // The new a-ag1 branch starts from the empty tree, so this content must have come from the
    // plain directory.
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md"),
              "\n## Pending Commune (written t)\nx\n");
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "notes" / "a.txt"), "a\n");
    // Nothing is left beside the worktree.
    EXPECT_EQ(std::distance(fs::directory_iterator(tracked() / "agents"), fs::directory_iterator()),
              1);
    // A commit through the adopted folder shows that it is a working worktree, not just a folder
    // with a .git file.
    ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md"}, "versioned again").ok());
}

TEST_F(SeedTest, AdoptionKeepsBothCopiesOfAFileTheBranchAlsoHolds) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    test::write_file(wt.value() / "live_context.md", "# whole context\n");
    test::write_file(wt.value() / "memformat.xml", "<m/>\n");
    ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md", "memformat.xml"}, "save").ok());
    fs::remove_all(wt.value());
    // The plain directory now holds three cases: live_context.md differs from the branch,
    // memformat.xml matches it, and info.json is unknown to it.
    fs::create_directories(agent_dir("ag1"));
    test::write_file(agent_dir("ag1") / "live_context.md", "\n## Pending Signoff (written t)\n");
    test::write_file(agent_dir("ag1") / "memformat.xml", "<m/>\n");  // same as the branch's
    test::write_file(agent_dir("ag1") / "info.json", "{}");

    // Capture starts after the setup, so just the warnings of the adoption itself are counted
    // below.
    testing::internal::CaptureStderr();
    auto back = ensure_agent_worktree("ag1");
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back.ok()) << back.error().display();
    // On a conflict the branch's version keeps the name and the directory's version moves to
    // ".recovered", so neither text is lost.
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md"), "# whole context\n");
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md.recovered"),
              "\n## Pending Signoff (written t)\n");
    // Identical content needs no second copy, and so no warning: one differing file gives one
    // WARNING in total.
    EXPECT_FALSE(fs::exists(agent_dir("ag1") / "memformat.xml.recovered"));
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "info.json"), "{}");
    EXPECT_EQ(count_occurrences(err, "WARNING: "), 1u) << err;
    EXPECT_NE(err.find("live_context.md.recovered"), std::string::npos) << err;
    EXPECT_EQ(std::distance(fs::directory_iterator(tracked() / "agents"), fs::directory_iterator()),
              1);
}

TEST_F(SeedTest, FailedAdoptionPutsTheDirectoryBack) {
    // The seed is made with real git beforehand, so the injected failure hits the worktree step
    // and not the bootstrap.
    ASSERT_TRUE(ensure_seed().ok());
    fs::create_directories(agent_dir("ag1"));
    test::write_file(agent_dir("ag1") / "live_context.md", "only copy\n");
    {
        test::FakeGitOnPath fake;
        test::ScopedEnv mode("FAKE_GIT_MODE", "fail-on");
        test::ScopedEnv on("FAKE_GIT_FAIL_ON", "worktree");
        test::ScopedEnv real("FAKE_GIT_REAL", real_git_path_.string());
        auto wt = ensure_agent_worktree("ag1");
        ASSERT_FALSE(wt.ok());
    }
    // The file must be back under its own path, since this directory holds the only copy.
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md"), "only copy\n");
    EXPECT_FALSE(fs::exists(agent_dir("ag1") / ".git"));
    // A second entry would be a directory moved aside and not put back.
    EXPECT_EQ(std::distance(fs::directory_iterator(tracked() / "agents"), fs::directory_iterator()),
              1);
    // With git back, the next call adopts it.
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok()) << wt.error().display();
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md"), "only copy\n");
}

// Adds a ready worktree for agent ag1 to the shared fixture, so these tests can start at the
// commit.
class CommitTest : public test::TrackedTest {
  protected:
    // EXPECT is used because the ASSERT macros return without a value, which a function returning
    // a path cannot do.
    fs::path worktree() {
        auto wt = ensure_agent_worktree("ag1");
        EXPECT_TRUE(wt.ok());
        return wt.value();
    }
};

TEST_F(CommitTest, MessageIsSubjectThenTrailersOfTheCurrentDirectory) {
    // Pins the Machine trailer, which would otherwise depend on the host running the test.
    test::ScopedEnv machine("COMPUTERNAME", "test-box");
    const fs::path wt = worktree();
    test::TempDir elsewhere;
    const fs::path project = elsewhere.path() / "myproj";
    fs::create_directories(project);
    // The commit goes into wt while the process stands in myproj, so the trailers show which of
    // the two directories is described. Nothing but Machine and Project appears, as myproj is not
    // in a repository.
    test::ScopedCwd cwd(project);

    test::write_file(wt / "a.md", "a\n");
    const std::string subject = compose_commit_subject("commune", "ag1", "echo", "phase done");
    auto r = commit_agent_payload(wt, {"a.md"}, subject);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%B"}),
              subject + "\n\nMachine: test-box\nProject: myproj");
    EXPECT_EQ(git_in(wt, {"log", "-1", "--format=%an <%ae>|%cn"}),
              "tyx-bootstrap <" + std::string(kTrackedUserEmail) + ">|tyx-bootstrap");
}

TEST_F(CommitTest, TrailersNameTheRepositoryTheCommandRunsIn) {
    const fs::path wt = worktree();
    test::TempDir elsewhere;
    const fs::path repo = elsewhere.path() / "userrepo";
    fs::create_directories(repo);
    git_in(repo, {"init", "-q", "-b", "trunk"});
    test::write_file(repo / "f", "f\n");
    git_in(repo, {"add", "f"});
    // The identity is passed with -c for this one command, so the test needs no git configuration.
    git_in(repo, {"-c", "user.name=u", "-c", "user.email=u@u", "commit", "-q", "-m",
                  "user work: part 1"});
    const std::string sha = git_in(repo, {"rev-parse", "HEAD"});
    test::ScopedCwd cwd(repo);

    test::write_file(wt / "a.md", "a\n");
    test::write_file(wt / "b.md", "b\n");
    ASSERT_TRUE(commit_agent_payload(wt, {"a.md", "b.md"}, "two files").ok());
    EXPECT_EQ(git_in(wt, {"show", "--name-only", "--format=", "HEAD"}), "a.md\nb.md");
    const std::string body = git_in(wt, {"log", "-1", "--format=%B"});
    // The machine name is not pinned here, so the body is matched from both ends around it.
    EXPECT_THAT(body, ::testing::StartsWith("two files\n\nMachine: "));
    EXPECT_THAT(body, ::testing::EndsWith("\nProject: userrepo\nBranch: trunk\nHead-SHA: " + sha +
                                          "\nHead-Subject: user work: part 1"));
}

TEST_F(CommitTest, FailedCommitLeavesNothingStagedForTheNextOne) {
    const fs::path wt = worktree();
    test::write_file(wt / "a.md", "a\n");
    // a.md could be committed but missing.md cannot, so the whole call fails and must also undo
    // any staging of a.md.
    auto failed = commit_agent_payload(wt, {"a.md", "missing.md"}, "first try");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, TrackedError::Kind::GitFailed);
    EXPECT_EQ(git_in(wt, {"diff", "--cached", "--name-only"}), "");

    test::write_file(wt / "c.md", "c\n");
    ASSERT_TRUE(commit_agent_payload(wt, {"c.md"}, "second").ok());
    // Had a.md stayed in the index, it would be listed here beside c.md.
    EXPECT_EQ(git_in(wt, {"show", "--name-only", "--format=%s", "HEAD"}), "second\n\nc.md");
}

TEST_F(CommitTest, NothingToCommitIsAFailure) {
    const fs::path wt = worktree();
    test::write_file(wt / "a.md", "a\n");
    ASSERT_TRUE(commit_agent_payload(wt, {"a.md"}, "one").ok());
    // a.md has not changed since the last commit, and git commit exits non-zero when there is
    // nothing to record.
    auto r = commit_agent_payload(wt, {"a.md"}, "again");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, TrackedError::Kind::GitFailed);
    // git says so on standard output only; the reason is never blank.
    EXPECT_NE(r.error().display().find("nothing to commit"), std::string::npos)
        << r.error().display();
    // A new file gives this commit something to record, so the empty subject is what gets tested.
    test::write_file(wt / "e.md", "e\n");
    EXPECT_TRUE(commit_agent_payload(wt, {"e.md"}, "").ok());  // an empty subject is accepted
}

TEST_F(CommitTest, StampInsideAndOutsideARepository) {
    test::TempDir plain;
    const Stamp outside = stamp_at(plain.path());
    EXPECT_FALSE(outside.machine.empty());
    EXPECT_EQ(outside.project, plain.path().filename().string());
    // The three git fields are optional; joined by ||, one that is set is enough to fail the
    // check.
    EXPECT_FALSE(outside.branch || outside.head_sha || outside.head_subject);

    const fs::path wt = worktree();
    test::write_file(wt / "a.md", "a\n");
    ASSERT_TRUE(commit_agent_payload(wt, {"a.md"}, "subject: with colon").ok());
    const Stamp inside = stamp_at(wt);
    // For a linked worktree the project is the worktree's own folder name, not that of the seed
    // behind it.
    EXPECT_EQ(inside.project, "ag1");
    EXPECT_EQ(inside.branch, "a-ag1");
    ASSERT_TRUE(inside.head_sha);
    // Forty hex digits are a full SHA-1, so an abbreviated id would fail.
    EXPECT_EQ(inside.head_sha->size(), 40u);
    EXPECT_EQ(inside.head_sha->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(inside.head_subject, "subject: with colon");
}

TEST_F(CommitTest, StampWithoutHeadWarnsOncePerProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test runs the body again in a child: the directory it
    // names is the child's own.
    EXPECT_EXIT(
        {
            test::TempDir plain;
            (void)stamp_at(plain.path());
            (void)stamp_at(plain.path());
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(
            ::testing::StartsWith("WARNING: /"),
            ::testing::ResultOf(
                [](const std::string& err) {
                    // Two calls, one warning. The needle leaves out the path, which the child
                    // picks for itself; StartsWith above checks that it is absolute and that
                    // nothing was printed before it.
                    return count_occurrences(
                        err, " is not in a git repository; stamping machine+project only\n");
                },
                1u)));
}

// The warning says why there is no HEAD, never "unavailable" while git
// works.
TEST_F(CommitTest, StampWarningSaysWhyThereIsNoHead) {
    // The function only composes text from its arguments, so this path need not exist.
    const fs::path dir = "/w/p";
    const Result<std::string, GitError> top_ok = std::string("/w/p");
    const Result<std::string, GitError> not_repo =
        err_of(GitError::non_zero_exit("fatal: not a git repository"));
    const Result<std::string, GitError> top_slow = err_of(GitError::timed_out());
    const GitError no_head = GitError::non_zero_exit("fatal: ambiguous argument 'HEAD'");
    const std::string tail = "; stamping machine+project only\n";
    // A failed HEAD lookup alone is ambiguous, as it happens both outside a repository and in one
    // without commits. The result of the top-level lookup tells the two apart.
    EXPECT_EQ(stamp_without_head_warning(dir, not_repo, no_head),
              "WARNING: /w/p is not in a git repository" + tail);
    EXPECT_EQ(stamp_without_head_warning(dir, top_ok, no_head),
              "WARNING: the git repository /w/p has no commit yet" + tail);
    // HEAD gave an ordinary error but the top-level lookup timed out, so neither explanation is
    // proven and the text just reports the failure of git.
    EXPECT_EQ(stamp_without_head_warning(dir, top_slow, no_head),
              "WARNING: git failed in /w/p: git: timed out" + tail);
    // A timeout or failed start of the HEAD lookup itself decides the wording; the top-level
    // result passed here does not show up in it.
    EXPECT_EQ(stamp_without_head_warning(dir, top_slow, GitError::timed_out()),
              "WARNING: git timed out (>500ms) in /w/p" + tail);
    EXPECT_EQ(stamp_without_head_warning(dir, top_slow, GitError::spawn_failed()),
              "WARNING: git unavailable (it could not be started)" + tail);

    // A repository without commits, stamped for real.
    test::TempDir work;
    const fs::path fresh = work.path() / "fresh";
    fs::create_directories(fresh);
    test::git_in(fresh, {"init", "-q"});
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test from the start and makes its own temporary tree, so only the fixed
    // start and the "/fresh" ending are compared.
    EXPECT_EXIT(
        {
            (void)stamp_at(fresh);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::AllOf(::testing::StartsWith("WARNING: the git repository /"),
                         ::testing::EndsWith("/fresh has no commit yet" + tail)));
}

}  // namespace
}  // namespace rook
