// The built program's launch, fork and Spine commands, with the program's own
// psyche wrapper.
#include <gtest/gtest.h>

#include <string>

#include "common/home/paths.h"
#include "common/home/agent_ids.h"
#include "common/tracked/seed.h"
#include "common/tracked/commit.h"
#include "common/tracked/sessions.h"
#include "live/context/status.h"
#include "live/live_support.h"
#include "platform/pid.h"
#include "platform/spawn.h"
#include "support/msg_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::git_in;

class LiveCliTest : public test::TrackedTest {
  protected:
    LiveCliTest() { fs::create_directories(project()); }

    fs::path project() const { return work_.path() / "proj"; }

    test::ProcResult rook(const std::vector<std::string>& args) {
        return run(test::rook_binary(), args);
    }

    // The same with `program` (a copy of the built program, say).
    test::ProcResult run(const fs::path& program, const std::vector<std::string>& args) {
        test::RunOptions opts;
        opts.cwd = project();
        opts.env.emplace("ROOK_SESSION_ID", std::nullopt);
        if (!assistant_bin_.empty()) {
            const char* path = std::getenv("PATH");
            opts.env.emplace("PATH", assistant_bin_.string() + ":" + (path ? path : "/usr/bin:/bin"));
        }
        return test::run_program(program, args, opts);
    }

    // Puts the fake assistant, which answers every run "ok", on the PATH of
    // the commands run from here on, under the host's name.
    void with_answering_assistant() {
        assistant_bin_ = work_.path() / "bin";
        fs::create_directories(assistant_bin_);
        fs::create_symlink(test::helper_path("fake_assistant"), assistant_bin_ / "claude");
    }

    test::TempDir work_;
    fs::path assistant_bin_;
};

TEST_F(LiveCliTest, StartRunsTheWrapperAndRecordsItsBoot) {
    with_answering_assistant();
    auto r = rook({"live", "start", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Started live agent alpha: wrapper pid ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(", generation 1, session alpha-psyche-1-"), std::string::npos) << r.out;
    // The wrapper publishes its session before its first run, so the boot
    // step finds it and records the boot; the first run succeeds.
    EXPECT_EQ(r.err.find("WARNING: wrapper-state.json missing"), std::string::npos) << r.err;
    EXPECT_EQ(read_psyche_status("alpha")->generation, 1u);
    EXPECT_TRUE(fs::exists(psyche_wrapper_pid_file("alpha")));
    EXPECT_TRUE(fs::exists(ready_file("alpha")));
    EXPECT_TRUE(fs::exists(ready_file("alpha-psyche")));
    EXPECT_EQ(agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json").last_used,
              "alpha");

    // A second start is refused while that wrapper runs; stop ends it.
    r = rook({"live", "start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("already running"), std::string::npos) << r.err;
    r = rook({"live", "stop", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));

    // The next launch is generation 2 and seals the rows left.
    auto wt = ensure_agent_worktree("alpha");
    ASSERT_TRUE(wt.ok());
    ASSERT_TRUE(append_session_entry("alpha", "11111111-2222-4333-8444-555555555555", "pulse"));
    r = rook({"live", "start", "alpha", "--period", "60"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(", generation 2, session alpha-psyche-2-"), std::string::npos) << r.out;
    // The start sealed the rows. (Its boot is committed only when it
    // rewrote the record, which a start in the same second as the last
    // one does not; the wrapper, which runs on meanwhile, may commit on top.)
    const std::string subjects = git_in(wt.value(), {"log", "-6", "--pretty=%s"});
    EXPECT_NE(subjects.find("sessions: alpha seal gen 2"), std::string::npos) << subjects;
    EXPECT_NE(subjects.find("info: alpha boot"), std::string::npos) << subjects;

    r = rook({"live", "revive", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Revived live agent alpha: wrapper pid ", 0), 0u) << r.out;
    EXPECT_EQ(read_psyche_status("alpha")->generation, 3u);
    EXPECT_EQ(rook({"live", "stop", "alpha"}).exit_code, 0);
}

TEST_F(LiveCliTest, RefusedCommandLinesChangeNothing) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"live", "start", "../x"}, "live start: invalid agent_id '../x'"},
        {{"live", "revive", "a b"}, "live revive: invalid agent_id 'a b'"},
        {{"live", "start", "alpha", "--period", "0"}, "live start: --period must be at least"},
        // Periods whose deadline would overflow the inner poll's clock.
        {{"live", "start", "alpha", "--period", "9300000000"},
         "live start: --period must be at most 604800 seconds (one week)"},
        {{"live", "revive", "alpha", "--period", "604801"},
         "live revive: --period must be at most 604800 seconds (one week)"},
        {{"live", "fork", "alpha", "beta", "--period", "604801"},
         "live fork: --period must be at most 604800 seconds (one week)"},
        {{"_psyche-wrapper", "alpha", "604801", "1", "alpha-psyche-1-00-00"},
         "rook: PERIOD must be at most 604800 seconds (one week)"},
        {{"poll", "alpha-psyche", "listen", "--psyche", "--pulse-interval", "9300000000", "--once"},
         "poll: --pulse-interval must be at most 604800 seconds (one week)"},
        {{"live", "fork", "alpha", "alpha"}, "INVALID_FORK:alpha src and new_id must differ"},
        {{"live", "fork", "alpha", "beta"}, "NO_CONTEXT:alpha"},
        {{"live", "boot-spine", "../sp"}, "live boot-spine: invalid agent_id '../sp'"},
        {{"live", "boot-spine", std::string(60, 's')}, "invalid agent_id '" + std::string(60, 's') + "-touch'"},
    };
    for (const auto& [args, error] : cases) {
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1) << args.back();
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / "status" / "alpha.json"));
    EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
}

TEST_F(LiveCliTest, ReviveEndsTheRunningWrapperFirst) {
    with_answering_assistant();
    // A wrapper the pid guard takes for this program's, with a child.
    test::FakeWrapperProgram wrapper("rook");
    fs::create_directories(perch_dir("alpha-psyche"));
    write_file(ready_file("alpha-psyche"), "");
    const auto child_file = work_.path() / "child";
    auto started = platform::start_detached(
        wrapper.path(), {"_psyche-wrapper", "alpha", "1200", "1", "alpha-psyche-1-00-00"},
        {{"FAKE_WRAPPER_STATE", "never"}, {"FAKE_WRAPPER_CHILD", child_file.string()}},
        platform::EnvMode::Overlay);
    ASSERT_TRUE(started);
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(child_file); }));
    const auto child = std::stoul(read_file(child_file));
    write_file(psyche_wrapper_pid_file("alpha"), std::to_string(started.value()));

    auto r = rook({"live", "start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("already running (pid " + std::to_string(started.value()) + ")"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(platform::pid_alive(started.value()));

    r = rook({"live", "revive", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(platform::pid_alive(started.value()));
    EXPECT_FALSE(platform::pid_alive(child));
    EXPECT_NE(read_file(psyche_wrapper_pid_file("alpha")), std::to_string(started.value()));
    EXPECT_EQ(agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json").last_used,
              "alpha");
    EXPECT_EQ(rook({"live", "stop", "alpha"}).exit_code, 0);
}

TEST_F(LiveCliTest, RebootRevivesALiveAgentAndNamesTheListenerOfAnyOther) {
    with_answering_assistant();
    ASSERT_EQ(rook({"live", "start", "alpha"}).exit_code, 0);
    // Named by its Self id or by its Psyche's perch: revived as `live revive`
    // revives it, the running wrapper ended first.
    std::uint32_t generation = 1;
    for (const char* id : {"alpha-psyche", "alpha"}) {
        SCOPED_TRACE(id);
        const auto before = std::stoul(read_file(psyche_wrapper_pid_file("alpha")));
        auto r = rook({"reboot", id});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.rfind("Revived live agent alpha: wrapper pid ", 0), 0u) << r.out;
        EXPECT_EQ(read_psyche_status("alpha")->generation, ++generation);
        EXPECT_FALSE(platform::pid_alive(static_cast<std::uint32_t>(before)));
        EXPECT_NE(std::stoul(read_file(psyche_wrapper_pid_file("alpha"))), before);
    }
    EXPECT_EQ(rook({"live", "stop", "alpha"}).exit_code, 0);

    // Any other perch is refused, naming its listener as the session runs it.
    test::plant_perch("bob", test::perch_record("bob", test::this_pid(), "listener"), true);
    const std::pair<std::string, std::string> refused[] = {
        {"bob", "restart its listener with `rook poll bob`"},
        {"ghost", "reboot: no perch 'ghost'"},
        {"../bob", "reboot: "},
    };
    for (const auto& [id, error] : refused) {
        auto r = rook({"reboot", id});
        EXPECT_EQ(r.exit_code, 1) << id;
        EXPECT_EQ(r.out, "") << id;
        EXPECT_NE(r.err.find(error), std::string::npos) << id << ": " << r.err;
    }
    EXPECT_TRUE(fs::exists(ready_file("bob")));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("bob")));
}

TEST_F(LiveCliTest, ForkCopiesCommitsAndStartsTheNewAgent) {
    with_answering_assistant();
    auto wt = ensure_agent_worktree("alpha");
    ASSERT_TRUE(wt.ok());
    write_file(wt.value() / "live_context.md", "ctx body\n");
    write_file(wt.value() / "memformat.xml", "<m/>\n");
    ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md", "memformat.xml"}, "store"));

    auto r = rook({"live", "fork", "alpha", "beta"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Started live agent beta: wrapper pid "), std::string::npos) << r.out;
    EXPECT_EQ(read_file(agent_dir("beta") / "live_context.md"), "ctx body\n");
    EXPECT_EQ(read_file(agent_dir("beta") / "memformat.xml"), "<m/>\n");
    // The fork's copy, then the start's boot; the wrapper, which runs on
    // meanwhile, may commit on top of them.
    const std::string subjects = git_in(agent_dir("beta"), {"log", "-6", "--pretty=%s"});
    const auto boot = subjects.find("info: beta boot\n");
    ASSERT_NE(boot, std::string::npos) << subjects;
    EXPECT_EQ(subjects.find("context-save: beta memformat — fork", boot),
              boot + std::string("info: beta boot\n").size())
        << subjects;
    EXPECT_EQ(read_psyche_status("beta")->generation, 1u);
    EXPECT_TRUE(fs::exists(ready_file("beta-psyche")));

    // beta now has a perch: a second fork into it collides.
    r = rook({"live", "fork", "alpha", "beta"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "COLLISION:beta already has a perch (use a different new_id)\n");
    EXPECT_EQ(rook({"live", "stop", "beta"}).exit_code, 0);
}

TEST_F(LiveCliTest, BootSpineStartsSpineAndTouchThatEndWithTheSpinesReady) {
    auto r = rook({"live", "boot-spine", "sp"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Spine sp started: pid ", 0), 0u) << r.out;
    ASSERT_TRUE(test::wait_until([&] {
        return fs::exists(ready_file("sp")) && fs::exists(ready_file("sp-touch"));
    }));
    auto again = rook({"live", "boot-spine", "sp"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("the Spine sp is already running"), std::string::npos) << again.err;

    fs::remove(ready_file("sp"));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(ready_file("sp-touch")); }));
}

// `live stop` finds the psyche wrapper by what it runs, whatever either
// program's file name: the program stops the wrapper a copy of it under
// another name started, and such a copy stops the program's wrapper.
TEST_F(LiveCliTest, StopEndsTheWrapperWhateverEitherProgramIsCalled) {
    with_answering_assistant();
    const fs::path copy = work_.path() / "copies" / "rook-renamed";
    fs::create_directories(copy.parent_path());
    fs::copy_file(test::rook_binary(), copy);
    struct Case {
        fs::path starter;
        fs::path stopper;
    };
    const std::vector<Case> cases = {{test::rook_binary(), copy}, {copy, test::rook_binary()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starter.filename().string() + " started, " + c.stopper.filename().string() +
                     " stops");
        auto started = run(c.starter, {"live", "start", "alpha"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const auto pid = static_cast<pid_t>(std::stol(read_file(psyche_wrapper_pid_file("alpha"))));
        ASSERT_TRUE(test::process_runs(pid));

        auto stopped = run(c.stopper, {"live", "stop", "alpha"});
        // A wrapper left running is stopped by its own program, for the
        // next case.
        if (test::process_runs(pid)) (void)run(c.starter, {"live", "stop", "alpha"});
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_EQ(stopped.out, "Stopped alpha (psyche wrapper " + std::to_string(pid) + " ended)\n")
            << stopped.err;
        EXPECT_FALSE(test::process_runs(pid));
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));
        EXPECT_FALSE(fs::exists(ready_file("alpha-psyche")));
    }
}

}  // namespace
}  // namespace rook
