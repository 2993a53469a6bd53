// The agent context commands end to end: the built `rook` in a temporary
// home tree, run inside a temporary git project that has an upstream.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/fixture.h"
#include "common/tracked/seed.h"
#include "live/context/agent_files.h"
#include "live/context/payload.h"
#include "support/msg_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::git_in;

// The modification time, in seconds since the epoch, that `drop` puts on a note. The "(written
// ...)" heading is made from that time, so tests can build the expected text with
// `format_local_rfc3339(kWritten)`.
constexpr std::int64_t kWritten = 1779289200;

// Counts overlapping matches as well, since the search resumes one character after the last hit:
// "aa" in "aaa" counts as 2. The needle must not be empty, or there is a match at each position.
std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// A project cloned from an upstream, so `main` has a tracking branch to count unpulled commits
// against. Agents' contexts lie outside the project, under `agent_dir`, while pending notes lie in
// the project's `.claude`.
class ContextCliTest : public test::TrackedTest {
  protected:
    ContextCliTest() {
        fs::create_directories(upstream());
        git_in(upstream(), {"init", "-q", "-b", "main"});
        // The first commit has to exist before the clone. Cloned from an empty repository, the
        // project would have no HEAD, and `current` could name neither its hash nor its subject.
        commit(upstream(), "first");
        git_in(work_.path(), {"clone", "-q", upstream().string(), project().string()});
        // Made after the clone, because git refuses to clone into a directory that already holds
        // something.
        fs::create_directories(project() / ".claude");
    }

    fs::path upstream() const { return work_.path() / "upstream"; }
    fs::path project() const { return work_.path() / "proj"; }
    fs::path context(const std::string& id = "ag") const {
        return agent_dir(id) / "live_context.md";
    }

    static void commit(const fs::path& repo, const std::string& subject) {
        test::git_commit_empty(repo, subject);
    }

    // Fills in defaults without overriding the caller: the working directory is set only if
    // absent, and `emplace` leaves a variable alone that the test has already put in `opts.env`.
    // The machine name given here is the one `current` expects.
    test::ProcResult rook(const std::vector<std::string>& args, test::RunOptions opts = {}) {
        if (!opts.cwd) opts.cwd = project();
        opts.env.emplace("COMPUTERNAME", "testbox");
        opts.env.emplace("ROOK_SESSION_ID", std::nullopt);
        return test::run_rook(args, opts);
    }

    // The current-stamp element of the project as it stands.
    std::string current(std::uint64_t since, std::uint64_t unpulled) const {
        // Hash and subject are read from git at the time of this call, so call it while the
        // project still has the HEAD the command saw. The two counts come from the caller, which
        // keeps them an independent check. The subject is inserted unescaped, so commit subjects
        // in these tests must hold no markup characters.
        return "<current machine=\"testbox\" project=\"proj\" branch=\"main\" head_sha=\"" +
               git_in(project(), {"rev-parse", "HEAD"}) + "\" head_subject=\"" +
               git_in(project(), {"log", "-1", "--pretty=%s"}) + "\" commits_since=\"" +
               std::to_string(since) + "\" commits_unpulled=\"" + std::to_string(unpulled) +
               "\"/>\n";
    }

    void drop(const std::string& name, const std::string& text) {
        const fs::path p = project() / ".claude" / name;
        test::write_file(p, text);
        // Set after the write, which would otherwise leave the present time on the file. The file
        // clock may count from another epoch than the system clock, hence `from_sys`.
        fs::last_write_time(p, fs::file_time_type::clock::from_sys(
                                   std::chrono::sys_seconds(std::chrono::seconds(kWritten))));
    }

    // A stored context in a real worktree, committed.
    void store(const std::string& id, const std::string& context_text,
               const std::optional<std::string>& memformat = std::nullopt) {
        // The ASSERTs in here leave only this helper, not the test that called it. After a failed
        // store the test runs on, and its later expectations fail too.
        auto wt = ensure_agent_worktree(id);
        ASSERT_TRUE(wt.ok()) << wt.error().display();
        test::write_file(wt.value() / "live_context.md", context_text);
        std::vector<std::string> files = {"live_context.md"};
        if (memformat) {
            test::write_file(wt.value() / "memformat.xml", *memformat);
            files.push_back("memformat.xml");
        }
        ASSERT_TRUE(commit_agent_payload(wt.value(), files, "store").ok());
    }

    test::TempDir work_;
};

// The upstream gains one commit after the clone. The fetch moves the remote-tracking branch and
// leaves local `main` where it was, so the stamp shows 1 unpulled commit. With no stored stamp to
// count from, `commits_since` is 0.
TEST_F(ContextCliTest, PendingCommuneOfAnAgentWithNothingStored) {
    commit(upstream(), "upstream moved");
    git_in(project(), {"fetch", "-q"});
    drop("ag-commune.md", "hello world\n");

    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The section starts with a newline even when it is the first thing in the file, and the
    // note's text follows the heading unchanged.
    const std::string section =
        "\n## Pending Commune (written " + format_local_rfc3339(kWritten) + ")\nhello world\n";
    EXPECT_EQ(r.out, current(0, 1) + section);
    // Once the note is in the stored context its drop file is gone, so a second download cannot
    // add it again.
    EXPECT_FALSE(fs::exists(project() / ".claude" / "ag-commune.md"));
    EXPECT_EQ(test::read_file(context()), section);
}

TEST_F(ContextCliTest, StoredContextGivesTheBlocksInOrder) {
    store("ag", "---\nmachine: m\nproject: p\n---\n## Status\nrunning\n", "<fmt version=\"1\"/>\n");
    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The order is memformat, a blank line, the stored stamp, the current stamp, then the body.
    // The front matter turns into the attributes of `psyche-stamp` and does not appear again in
    // the body.
    EXPECT_EQ(r.out,
              "<memformat>\n<fmt version=\"1\"/>\n</memformat>\n\n"
              "<psyche-stamp machine=\"m\" project=\"p\"/>\n" +
                  current(0, 0) + "## Status\nrunning\n");
}

// The stored text has no front matter, so no `psyche-stamp` is expected between the memformat
// block and `<current`.
TEST_F(ContextCliTest, InjectionFormEndsBeforeThePulseLog) {
    store("ag", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n", "<fmt/>\n");
    drop("ag-commune.md", "late note\n");
    // The function is called in this process and takes no directory, so the test itself has to
    // stand in the project for the note and the git state to be found.
    test::ScopedCwd in_project(project());
    auto injected = download_payload_for_injection("ag");
    ASSERT_TRUE(injected.has_value());
    EXPECT_TRUE(injected->starts_with("<memformat>\n<fmt/>\n</memformat>\n\n<current "));
    // The blank line ahead of the Pulse Log heading is cut along with the log: the stored
    // "running\n\n## Pulse Log" ends here as "running\n".
    EXPECT_TRUE(injected->ends_with("/>\n## Status\nrunning\n")) << *injected;
    // The note of this very call stands after the Pulse Log: stored, not shown.
    EXPECT_NE(test::read_file(context()).find("late note"), std::string::npos);
    EXPECT_EQ(download_payload_for_injection("nobody"), std::nullopt);
}

TEST_F(ContextCliTest, DriftDirectiveUntilSuppressed) {
    // Taken before the local commit, so the stored hash lies exactly one commit behind HEAD and
    // `current(1, 0)` is expected. The stored branch differs from `main` as well, while machine
    // and project agree.
    const std::string first = git_in(project(), {"rev-parse", "HEAD"});
    commit(project(), "local work");
    store("ag", "---\nmachine: testbox\nproject: proj\nbranch: old-branch\nhead_sha: " + first +
                    "\n---\nbody\n");
    const std::string stored_element =
        "<psyche-stamp machine=\"testbox\" project=\"proj\" "
        "branch=\"old-branch\" head_sha=\"" +
        first + "\"/>\n";

    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The directive stands between the current stamp and the body. The later download must give
    // the same text with just this part missing, so suppression hides neither stamp.
    EXPECT_EQ(r.out, stored_element + current(1, 0) + std::string(kDriftDirective) + "body\n");

    auto s = rook({"live", "suppress-drift", "ag", "proj"});
    EXPECT_EQ(s.exit_code, 0) << s.err;
    // The marker's name joins agent id and project with two underscores. The file is empty: its
    // presence alone carries the meaning, and it holds for this pair of agent and project.
    const fs::path marker = home() / "suppressions" / "ag__proj.marker";
    ASSERT_TRUE(fs::exists(marker));
    EXPECT_EQ(fs::file_size(marker), 0u);

    auto again = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, stored_element + current(1, 0) + "body\n");
}

// Refused, it says only that, also outside any repository, where a
// download that prints its payload warns of the stamp it could not make
// whole.
TEST_F(ContextCliTest, NothingStoredNothingPending) {
    auto r = rook({"live", "psyche-download", "phase33-fresh-02-anchor"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "NO-CONTEXT:phase33-fresh-02-anchor (no stored context)\n");

    // This directory is in no repository as long as the temporary tree itself is not inside one:
    // the two repositories are its siblings `upstream` and `proj`.
    const fs::path plain = work_.path() / "plain";
    fs::create_directories(plain);
    test::RunOptions outside;
    outside.cwd = plain;
    r = rook({"live", "psyche-download", "nosuch"}, outside);
    EXPECT_EQ(r.exit_code, 1);
    // Compared as a whole, so a git warning ahead of the refusal would fail the test. The same
    // call succeeds further down, once something is stored, and there the warning is expected.
    EXPECT_EQ(r.err, "NO-CONTEXT:nosuch (no stored context)\n");
    store("ag", "body\n");
    r = rook({"live", "psyche-download", "ag"}, outside);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "WARNING: " + plain.string() +
                         " is not in a git repository; stamping machine+project only\n");
}

TEST_F(ContextCliTest, RefusedIdsTouchNothing) {
    // The place an unchecked id would lead to: `.claude/` plus `../../x` plus `-commune.md`, seen
    // from the project, is this very file. Had the id been used as a path, the file would have
    // been taken for a note and removed.
    test::write_file(work_.path() / "x-commune.md", "not a note\n");
    auto r = rook({"live", "psyche-download", "../../x"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "invalid agent_id '../../x': must match [A-Za-z0-9_-]{1,64}\n");
    EXPECT_TRUE(fs::exists(work_.path() / "x-commune.md"));

    // Without an id the command looks for the perch of the calling session, and `rook` passes no
    // session id, so there is none to find.
    auto none = rook({"live", "psyche-download"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_NE(none.err.find("no active perch belongs to this session"), std::string::npos)
        << none.err;

    for (const auto& [self, project] : std::vector<std::pair<std::string, std::string>>{
             {"../etc", "p"}, {"a", "foo/bar"}, {"a", "a b"}, {"a", ""}}) {
        auto s = rook({"live", "suppress-drift", self, project});
        EXPECT_EQ(s.exit_code, 1) << self << " " << project;
        // The message names the part that was refused. For "a" with "foo/bar" the id is valid and
        // the project is printed; for "../etc" the id itself is.
        EXPECT_EQ(s.err, "INVALID_ID:" + (self == "a" ? project : self) + "\n");
    }
    EXPECT_FALSE(fs::exists(home() / "suppressions"));
}

TEST_F(ContextCliTest, AmendmentIsAppendedRecordedAndCommitted) {
    // The three newlines at the end matter: the amended file must have exactly one blank line
    // between "initial body" and the new heading, however many stood there before.
    const std::string head = "---\nmachine: m\nproject: p\n---\n\ninitial body\n\n\n";
    store("ag", head);
    test::write_file(
        agent_dir("ag") / "info.json",
        R"({"agent_id":"ag","last_started":"2026-01-01T00:00:00Z","last_machine_name":"old","machine_history":[],"project_history":[],"last_project_name":null})");
    // Committed beforehand, so that `info.json` shows up in the amendment's own commit because the
    // amendment changed it, not because it was new.
    ASSERT_TRUE(commit_agent_payload(agent_dir("ag"), {"info.json"}, "info").ok());
    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so an amendment
    // that replaced the file without carrying its mode over would be noticed.
    fs::permissions(context(),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_directories(home() / "rookery" / "ag");

    // The words are joined with one space and the ends trimmed: "  post-signoff" and "note  "
    // become "post-signoff note", in the file and in the commit subject alike.
    auto r = rook({"live", "amend-signoff", "ag", "  post-signoff", "note  "});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "amended live_context of ag\n");

    const std::string text = test::read_file(context());
    EXPECT_TRUE(
        text.starts_with("---\nmachine: m\nproject: p\n---\n\ninitial body\n\n"
                         "## Post-Signoff Amendment ("))
        << text;
    // An amendment carries its own front matter, describing where it was made. The context's
    // original block at the top stays as it was, with machine "m" and project "p".
    EXPECT_NE(text.find(")\n---\nmachine: testbox\nproject: proj\nbranch: main\nhead_sha: "),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\n---\npost-signoff note\n")) << text;
    EXPECT_EQ(fs::status(context()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    const std::string cursor = test::read_file(home() / "rookery" / "ag" / ".last-commune-epoch");
    EXPECT_GT(std::stoll(cursor), 0);

    auto info = nlohmann::json::parse(test::read_file(agent_dir("ag") / "info.json"));
    // The start time must survive, since amending does not start the agent. The machine and
    // project fields are replaced and the empty project history gains an entry.
    EXPECT_EQ(info["last_started"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(info["last_machine_name"], "testbox");
    EXPECT_EQ(info["last_project_name"], "proj");
    EXPECT_EQ(info["project_history"][0]["name"], "proj");
    EXPECT_EQ(info["project_history"][0]["branch"], "main");

    EXPECT_EQ(git_in(agent_dir("ag"), {"log", "-1", "--pretty=%s"}),
              "amend-signoff: ag live_context \xE2\x80\x94 post-signoff note");
    // The empty `--pretty=` drops the commit message, so the output is file names only and the
    // subject cannot produce a false match.
    const std::string files = git_in(agent_dir("ag"), {"show", "--name-only", "--pretty=", "HEAD"});
    EXPECT_NE(files.find("live_context.md"), std::string::npos);
    EXPECT_NE(files.find("info.json"), std::string::npos);
    EXPECT_EQ(git_in(agent_dir("ag"), {"status", "--porcelain"}), "");

    // A second amendment, its body read from standard input.
    test::RunOptions opts;
    // With no words after the id, the body is taken from standard input, and its trailing newline
    // does not end up doubled in the file.
    opts.stdin_text = "second amendment\n";
    auto second = rook({"live", "amend-signoff", "ag"}, opts);
    EXPECT_EQ(second.exit_code, 0) << second.err;
    const std::string twice = test::read_file(context());
    EXPECT_EQ(count(twice, "## Post-Signoff Amendment ("), 2u);
    EXPECT_TRUE(twice.ends_with("---\nsecond amendment\n"));
    EXPECT_EQ(git_in(agent_dir("ag"), {"log", "-1", "--pretty=%s"}),
              "amend-signoff: ag live_context \xE2\x80\x94 second amendment");
}

TEST_F(ContextCliTest, AmendmentWithoutGitWarnsOnce) {
    // A plain directory, not made by `store`, so no worktree lies behind it.
    fs::create_directories(agent_dir("ng"));
    test::write_file(context("ng"), "ctx\n");
    test::TempDir empty;
    test::RunOptions opts;
    // PATH names an empty directory, so git cannot be found. The amendment still counts as a
    // success, because the text reaches the disk and only the commit is lost.
    opts.env["PATH"] = empty.path().string();
    auto r = rook({"live", "amend-signoff", "ng", "note"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(count(r.err, "WARNING: tracked commit failed for ng: "), 1u) << r.err;
    EXPECT_NE(r.err.find("(payload still on disk; further failures silenced)\n"),
              std::string::npos);
    EXPECT_TRUE(test::read_file(context("ng")).ends_with("---\nnote\n"));
}

TEST_F(ContextCliTest, AmendmentRefusals) {
    store("ag", "ctx\n");
    // A directory under the file's name: the context exists but cannot be read, which must be
    // reported as a read error and not as NO-CONTEXT.
    fs::create_directories(agent_dir("dir") / "live_context.md");
    struct Case {
        std::vector<std::string> args;
        std::string want;
    };
    // The cases also fix the order of the checks. "a b" with a blank body is refused for the body,
    // and with "x" for the id; whether a context exists is asked after both.
    const Case cases[] = {
        {{"ag", " ", "\t"}, "empty amendment body"},
        {{"a b", "  "}, "empty amendment body"},
        {{"a b", "x"}, "INVALID_ID:a b"},
        {{"none", "x"}, "NO-CONTEXT:none (nothing to amend \xE2\x80\x94 no stored context)"},
        {{"dir", "x"}, "failed to read context file: Is a directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"live", "amend-signoff"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1) << c.want;
        EXPECT_EQ(r.err, c.want + "\n");
    }
    EXPECT_FALSE(fs::exists(context("none")));
    EXPECT_EQ(test::read_file(context()), "ctx\n");

    // Root may write a read-only file, so the denial can be tested only as another user.
    if (::geteuid() != 0) {
        fs::permissions(context(), fs::perms::owner_read);
        auto r = rook({"live", "amend-signoff", "ag", "x"});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "failed to write amended context: Permission denied\n");
        EXPECT_EQ(test::read_file(context()), "ctx\n");
    }

    // No git and no way to make the agent's directory.
    fs::remove_all(tracked() / "agents");
    // A regular file where the parent directory belongs makes creating any agent's directory fail.
    // This destroys the contexts stored above, so it has to remain the last step of the test.
    test::write_file(tracked() / "agents", "in the way\n");
    test::TempDir empty;
    test::RunOptions opts;
    opts.env["PATH"] = empty.path().string();
    auto r = rook({"live", "amend-signoff", "ag", "x"}, opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("failed to create worktree dir: "), std::string::npos) << r.err;
}

TEST_F(ContextCliTest, UnwritableContextPrintsTheFailureLine) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes read-only files";
    store("ag", "stored\n");
    fs::permissions(context(), fs::perms::owner_read);
    drop("ag-commune.md", "note\n");
    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0);
    // The command still succeeds and serves what is stored. The pending note is missing from the
    // output, and the error text is the one sign of it, so the drop file must stay for a later
    // call.
    EXPECT_EQ(r.out, current(0, 0) + "stored\n");
    // The line is wrapped in the terminal codes for red and reset; `\xE2\x9A\xA0` is a warning
    // sign in UTF-8.
    EXPECT_NE(r.err.find("\x1b[31m\xE2\x9A\xA0 psyche-download: failed to append pending commune "
                         "for ag to " +
                         context().string() +
                         ": Permission denied (drop file retained for "
                         "retry)\x1b[0m\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::exists(project() / ".claude" / "ag-commune.md"));
}

// Both commands read the context, add a section and write it back. Without mutual exclusion one
// could write over the other's section, so each round starts both before waiting for either.
TEST_F(ContextCliTest, AmendingAndDownloadingAtOnceLoseNoSection) {
    store("ag", "---\nmachine: m\nproject: p\n---\nstart\n");
    constexpr int kRounds = 6;
    for (int i = 0; i < kRounds; ++i) {
        drop("ag-commune.md", "note-" + std::to_string(i) + "\n");
        test::BackgroundProcess::Options opts;
        opts.cwd = project();
        // Background processes do not go through the fixture's `rook`, so directory and machine
        // name must be given here.
        opts.env["COMPUTERNAME"] = "testbox";
        auto download = test::BackgroundProcess::rook({"live", "psyche-download", "ag"}, opts);
        auto amend = test::BackgroundProcess::rook(
            {"live", "amend-signoff", "ag", "amend-" + std::to_string(i)}, opts);
        // Both have to finish before the next round, whose `drop` would otherwise overwrite a note
        // not yet taken.
        EXPECT_EQ(download.wait_exit(), 0) << download.stderr_text();
        EXPECT_EQ(amend.wait_exit(), 0) << amend.stderr_text();
    }
    const std::string text = test::read_file(context());
    EXPECT_TRUE(text.starts_with("---\nmachine: m\nproject: p\n---\nstart\n"));
    for (int i = 0; i < kRounds; ++i) {
        // The newlines around the needle tie the match to a whole line, and a count of exactly 1
        // rules out both a lost and a doubled section.
        EXPECT_EQ(count(text, "\nnote-" + std::to_string(i) + "\n"), 1u) << i;
        EXPECT_EQ(count(text, "\namend-" + std::to_string(i) + "\n"), 1u) << i;
    }
}

TEST_F(ContextCliTest, NonUtf8NeverHidesAStoredContext) {
    store("ag", "---\nmachine: m\nproject: p\n---\nstart\n");
    const std::string stored = test::read_file(context());

    // Refused from standard input as from the command line: nothing written.
    test::RunOptions piped;
    // In UTF-8 the byte 0xE9 opens a three-byte sequence. Here the text ends right after it, so
    // the body is malformed.
    piped.stdin_text = "caf\xe9";
    auto refused = rook({"live", "amend-signoff", "ag"}, piped);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, "amendment body is not valid UTF-8\n");
    EXPECT_EQ(test::read_file(context()), stored);

    // A stored byte that is not UTF-8 (written by something else) is served
    // replaced, with the stamp, and later amendments keep it as it is.
    test::write_file(context(), stored + "caf\xe9 au lait\n");
    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The single bad byte is printed as U+FFFD, the bytes EF BF BD. This happens on output only:
    // the amendment below still finds the raw 0xE9 in the file.
    EXPECT_EQ(r.out, "<psyche-stamp machine=\"m\" project=\"p\"/>\n" + current(0, 0) +
                         "start\ncaf\xEF\xBF\xBD au lait\n");
    auto amended = rook({"live", "amend-signoff", "ag", "later", "note"});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    const std::string text = test::read_file(context());
    EXPECT_TRUE(text.starts_with(stored + "caf\xe9 au lait\n\n## Post-Signoff Amendment (")) << text;
    EXPECT_TRUE(text.ends_with("\n---\nlater note\n"));

    test::ScopedCwd in_project(project());
    auto injected = download_payload_for_injection("ag");
    ASSERT_TRUE(injected.has_value());
    EXPECT_NE(injected->find("caf\xEF\xBF\xBD au lait\n"), std::string::npos);
}

TEST_F(ContextCliTest, ContextFilesStayWithinTheirLimit) {
    // A context just under the limit: a note or an amendment that would pass
    // it is refused, and the stored context is still served whole.
    const std::string head = "## Status\nbig\n";
    // Exactly 100 bytes short of the limit. The note below has 201 bytes, so it does not fit even
    // before its heading is counted.
    const std::string stored = head + std::string(kMaxContextFileBytes - head.size() - 100, 'x');
    // Makes the worktree and commits the short head; the large text then replaces the file on disk
    // without being committed.
    store("ag", head);
    test::write_file(context(), stored);
    const std::string note = std::string(200, 'n') + "\n";
    drop("ag-commune.md", note);
    // Each call reads and serves 16 MiB: on a loaded machine, under the
    // sanitizers, that may take longer than a child is usually given.
    test::RunOptions large;
    large.timeout_ms = 240000;

    auto r = rook({"live", "psyche-download", "ag"}, large);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, current(0, 0) + stored);
    EXPECT_NE(r.err.find("failed to append pending commune for ag to " + context().string() +
                         ": the file would grow to "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(drop file retained for retry)"), std::string::npos);
    EXPECT_EQ(test::read_file(project() / ".claude" / "ag-commune.md"), note);

    auto amend = rook({"live", "amend-signoff", "ag", note}, large);
    EXPECT_EQ(amend.exit_code, 1);
    EXPECT_TRUE(amend.err.starts_with("failed to write amended context: " + context().string() +
                                      " would grow to "))
        << amend.err;
    EXPECT_EQ(test::read_file(context()), stored);

    // A file made larger by something else still gives its head, never
    // NO-CONTEXT.
    const std::string over = head + std::string(kMaxContextFileBytes, 'y');
    test::write_file(context(), over);
    auto big = rook({"live", "psyche-download", "ag"}, large);
    EXPECT_EQ(big.exit_code, 0) << big.err;
    EXPECT_EQ(big.out, current(0, 0) + over.substr(0, kMaxContextFileBytes));
    EXPECT_NE(big.err.find("is larger than 16 MiB; only its first 16 MiB are read"),
              std::string::npos)
        << big.err;
}

TEST_F(ContextCliTest, DownloadsAtOnceFoldANoteInOnce) {
    store("ag", "start\n");
    const std::string note = std::string(1 << 20, 'n') + "\n";
    drop("ag-commune.md", note);
    std::vector<test::BackgroundProcess> downloads;
    test::BackgroundProcess::Options opts;
    opts.cwd = project();
    opts.env["COMPUTERNAME"] = "testbox";
    for (int i = 0; i < 6; ++i) {
        downloads.push_back(test::BackgroundProcess::rook({"live", "psyche-download", "ag"}, opts));
    }
    // A download that runs after the fold prints the stored context, which
    // now holds the note: each output holds it at most once, and some does.
    std::size_t shown = 0;
    // The output is read before waiting for the exit: a child with a mebibyte to print can block
    // on a full pipe and would then never end.
    for (auto& d : downloads) {
        const std::size_t here = count(d.read_rest(), "## Pending Commune (written ");
        EXPECT_LE(here, 1u);
        shown += here;
        EXPECT_EQ(d.wait_exit(), 0) << d.stderr_text();
    }
    EXPECT_GE(shown, 1u);
    const std::string text = test::read_file(context());
    EXPECT_EQ(count(text, "## Pending Commune (written "), 1u);
    // The exact size shows that no byte was lost or doubled: the old text, the note, the heading
    // up to the time, the time itself, and 2 for the ")" and newline closing the heading.
    EXPECT_EQ(text.size(), std::string("start\n").size() + note.size() +
                               std::string("\n## Pending Commune (written ").size() +
                               format_local_rfc3339(kWritten).size() + 2);
    EXPECT_FALSE(fs::exists(project() / ".claude" / "ag-commune.md"));
}

TEST_F(ContextCliTest, ALinkInPlaceOfAStoredFileIsNotWrittenThrough) {
    store("ag", "stored\n");
    const fs::path victim = work_.path() / "victim";
    test::write_file(victim, "precious\n");
    // The context becomes a link to a file outside the agent's directory. A write that followed it
    // would change `victim`, which is therefore compared after both commands.
    fs::remove(context());
    fs::create_symlink(victim, context());
    drop("ag-commune.md", "note\n");
    auto r = rook({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("failed to append pending commune for ag to " + context().string() +
                         ": a symbolic link stands in place of the file and is not followed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_file(victim), "precious\n");
    EXPECT_TRUE(fs::exists(project() / ".claude" / "ag-commune.md"));

    const fs::path marker = home() / "suppressions" / "ag__proj.marker";
    // The directory is made by hand because no suppression has run yet, and the link must be in
    // place before the command looks for its marker.
    fs::create_directories(marker.parent_path());
    fs::create_symlink(victim, marker);
    auto s = rook({"live", "suppress-drift", "ag", "proj"});
    EXPECT_EQ(s.exit_code, 1);
    EXPECT_EQ(s.err, "failed to write suppression marker: " + marker.string() +
                         ": a symbolic link stands in place of the file and is not followed\n");
    EXPECT_EQ(test::read_file(victim), "precious\n");
}

TEST_F(ContextCliTest, AnUnreadableStandardInputIsNamedAsSuch) {
    store("ag", "ctx\n");
    // Standard input is a directory: every read of it fails.
    test::RunOptions opts;
    opts.cwd = project();
    // The argument after the script becomes `$0`, so the binary's path needs no quoting inside the
    // script text. `exec` puts `rook` in the shell's place, so the exit code is its own. Opening a
    // directory for reading succeeds; it is the read that fails.
    auto r = test::run_program(
        "/bin/sh", {"-c", "exec \"$0\" live amend-signoff ag < /", test::rook_binary().string()},
        opts);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "amend-signoff: cannot read the amendment body from standard input: Is a "
              "directory\n");
    EXPECT_EQ(test::read_file(context()), "ctx\n");
}

}  // namespace
}  // namespace rook
