// The git runner: result settling, standard input, environment hygiene, the
// watchdog ending the whole process group, and the queries built on it.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/tracked/git.h"
#include "common/base/text.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

using namespace std::chrono_literals;
using test::FakeGitOnPath;
using test::ScopedEnv;

struct PrintCase {
    const char* name;
    const char* out;
    const char* err;
    const char* exit;
    // Expected results.
    std::optional<std::string> run_ok;       // run_git_timeout success text
    std::optional<std::string> run_display;  // else its error display
    std::optional<std::string> run_stderr;   // NonZeroExit payload
    std::optional<std::string> output;       // git_output
};

// The fake git may start slowly on a loaded machine (sanitizer builds,
// parallel runs): stretch the runner's time-outs where a test is not about
// them.
class GitRunnerTest : public ::testing::Test {
  protected:
    ScopedEnv scale_{"ROOK_GIT_TIMEOUT_SCALE", "20"};
};

TEST_F(GitRunnerTest, SettlesOutputExitCodeAndErrorsLikeGit) {
    FakeGitOnPath fake;
    ScopedEnv mode("FAKE_GIT_MODE", "print");
    const std::vector<PrintCase> cases = {
        {"padded branch", " main\r\n", "", "0", "main", {}, {}, "main"},
        {"empty output", "", "", "0", "", {}, {}, ""},
        {"failure with message",
         "",
         "fatal: not a repo\n",
         "128",
         {},
         "git: nonzero exit: fatal: not a repo",
         "fatal: not a repo\n",
         std::nullopt},
        // Never a blank reason: git's standard output stands in for an
        // empty standard error, the exit code for both.
        {"failure said on standard output",
         "nothing to commit\n",
         " \n",
         "1",
         {},
         "git: nonzero exit: nothing to commit",
         "nothing to commit\n",
         std::nullopt},
        {"failure without message",
         "",
         "",
         "3",
         {},
         "git: nonzero exit: exit code 3",
         "exit code 3",
         std::nullopt},
        {"invalid utf-8",
         "\xff\xfe"
         "abc",
         "",
         "0",
         "\xEF\xBF\xBD\xEF\xBF\xBD"
         "abc",
         {},
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv out("FAKE_GIT_STDOUT", c.out), err("FAKE_GIT_STDERR", c.err),
            code("FAKE_GIT_EXIT", c.exit);
        auto r = run_git_timeout({"anything"}, std::nullopt, 5s);
        if (c.run_ok) {
            ASSERT_TRUE(r.ok()) << r.error().display();
            EXPECT_EQ(r.value(), *c.run_ok);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().kind, GitError::Kind::NonZeroExit);
            EXPECT_EQ(r.error().display(), *c.run_display);
            EXPECT_EQ(r.error().stderr_text, *c.run_stderr);
        }
        EXPECT_EQ(git_output("/", {"anything"}), c.output);
    }
}

TEST_F(GitRunnerTest, StandardInputIsAPipeOnlyWhenInputIsGiven) {
    FakeGitOnPath fake;
    ScopedEnv mode("FAKE_GIT_MODE", "stdin");
    EXPECT_EQ(run_git_timeout({"x"}, std::nullopt, 5s).value_or("?"), "null");
    EXPECT_EQ(run_git_timeout({"x"}, std::string(), 5s).value_or("?"), "pipe:");
    EXPECT_EQ(run_git_timeout({"x"}, std::string("tree data"), 5s).value_or("?"), "pipe:tree data");
}

TEST_F(GitRunnerTest, VariablesPointingAtAnotherRepositoryNeverReachGit) {
    FakeGitOnPath fake;
    ScopedEnv mode("FAKE_GIT_MODE", "env");
    ScopedEnv dir("GIT_DIR", "/elsewhere/.git"), index("GIT_INDEX_FILE", "/elsewhere/index");
    ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", "/ceiling"),
        author("GIT_AUTHOR_NAME", "Someone Else");
    for (const char* var :
         {"GIT_DIR", "GIT_INDEX_FILE", "GIT_AUTHOR_NAME", "GIT_CEILING_DIRECTORIES"}) {
        ScopedEnv query("FAKE_GIT_ENV_QUERY", var);
        EXPECT_EQ(run_git_timeout({"x"}, std::nullopt, 5s).value_or("?"), "<unset>") << var;
    }
    ScopedEnv query("FAKE_GIT_ENV_QUERY", "GIT_DIR");
    EXPECT_EQ(git_output("/", {"x"}), "<unset>");
    // Queries of the user's own repository keep the user's discovery limits.
    ScopedEnv query2("FAKE_GIT_ENV_QUERY", "GIT_CEILING_DIRECTORIES");
    EXPECT_EQ(git_output("/", {"x"}), "/ceiling");
}

std::vector<int> read_pids(const std::filesystem::path& file) {
    std::vector<int> pids;
    std::ifstream in(file);
    int pid = 0;
    while (in >> pid) pids.push_back(pid);
    return pids;
}

// True while `pid` names a process that has not yet ended (a zombie waiting
// for its reaper counts as ended).
bool still_running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool ends_within(int pid, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (still_running(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The fake git sleeps for a minute; the time-outs are long enough for it to
// start and record its pids even on a loaded machine.
TEST(GitWatchdogTest, TimeOutEndsGitAndEverythingItStarted) {
    test::TempDir dir;
    FakeGitOnPath fake;
    ScopedEnv mode("FAKE_GIT_MODE", "slow");
    ScopedEnv pids_env("FAKE_GIT_PIDS", (dir.path() / "pids").string());
    ScopedEnv unscaled("ROOK_GIT_TIMEOUT_SCALE", std::nullopt);

    auto r = run_git_timeout({"status"}, std::nullopt, 3s);
    ASSERT_FALSE(r.ok());
    // Output already printed does not turn a time-out into a success.
    EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);
    EXPECT_EQ(r.error().display(), "git: timed out");
    auto pids = read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) EXPECT_TRUE(ends_within(pid, 10s)) << "process " << pid << " left behind";

    std::filesystem::remove(dir.path() / "pids");
    ScopedEnv scaled("ROOK_GIT_TIMEOUT_SCALE", "6");  // 500 ms becomes 3 s
    EXPECT_EQ(git_output("/", {"status"}), std::nullopt);
    pids = read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    for (int pid : pids) EXPECT_TRUE(ends_within(pid, 10s)) << "process " << pid << " left behind";
}

TEST(GitWatchdogTest, OutputHeldOpenOutsideTheGroupDoesNotHoldTheCallerForever) {
    test::TempDir dir;
    FakeGitOnPath fake;
    ScopedEnv mode("FAKE_GIT_MODE", "escape");
    ScopedEnv pids_env("FAKE_GIT_PIDS", (dir.path() / "pids").string());
    ScopedEnv unscaled("ROOK_GIT_TIMEOUT_SCALE", std::nullopt);
    auto r = run_git_timeout({"status"}, std::nullopt, 3s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, GitError::Kind::TimedOut);
    auto pids = read_pids(dir.path() / "pids");
    ASSERT_EQ(pids.size(), 2u);
    EXPECT_TRUE(ends_within(pids[0], 10s));
    ::kill(pids[1], SIGKILL);  // the escaped one is ours to clean up
}

TEST_F(GitRunnerTest, MissingGitIsSpawnFailed) {
    test::NoGitOnPath no_git;
    auto r = run_git_timeout({"--version"}, std::nullopt, 5s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, GitError::Kind::SpawnFailed);
    EXPECT_EQ(r.error().display(), "git: spawn failed (binary missing?)");
    EXPECT_EQ(git_output("/", {"status"}), std::nullopt);
    EXPECT_EQ(head_branch_or_empty("/"), "");
}

class GitQueryTest : public test::TrackedTest {
  protected:
    std::filesystem::path make_repo() {
        auto repo = home() / "repo";
        std::filesystem::create_directories(repo);
        test::git_in(repo, {"init", "-q", "-b", "main"});
        test::write_file(repo / "a.txt", "a\n");
        test::git_in(repo, {"add", "a.txt"});
        test::git_in(repo,
                     {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
        return repo;
    }
};

TEST_F(GitQueryTest, HeadBranchNamesTheBranchOrNothing) {
    auto repo = make_repo();
    EXPECT_EQ(head_branch_or_empty(repo), "main");
    EXPECT_EQ(head_branch_or_empty(home()), "");              // no repository
    EXPECT_EQ(head_branch_or_empty(home() / "missing"), "");  // no directory
    test::git_in(repo, {"checkout", "-q", "--detach"});
    EXPECT_EQ(head_branch_or_empty(repo), "");
}

TEST_F(GitQueryTest, CommitCountsSinceAShaAndFromUpstream) {
    auto repo = make_repo();
    const std::string first = test::git_in(repo, {"rev-parse", "HEAD"});
    test::write_file(repo / "b.txt", "b\n");
    test::git_in(repo, {"add", "b.txt"});
    test::git_in(repo,
                 {"-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "second"});
    EXPECT_EQ(commits_since(repo, first), 1u);
    EXPECT_EQ(commits_since(home(), std::string(40, '0')), std::nullopt);
    EXPECT_EQ(commits_unpulled(repo), std::nullopt);  // no upstream
    // A stored sha is never taken for an option.
    auto trap = home() / "trap";
    EXPECT_EQ(commits_since(repo, "--output=" + trap.string()), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(trap));
}

TEST(HostnameTest, ComputerNameWinsUnchangedElseTheSystemName) {
    {
        ScopedEnv name("COMPUTERNAME", " box one ");
        EXPECT_EQ(hostname(), " box one ");
    }
    ScopedEnv name("COMPUTERNAME", "");
    char buf[256] = {};
    ASSERT_EQ(::gethostname(buf, sizeof buf - 1), 0);
    std::string expected(text::trim(buf));
    EXPECT_EQ(hostname(), expected.empty() ? "unknown" : expected);
}

}  // namespace
}  // namespace rook
