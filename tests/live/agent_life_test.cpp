// A live agent through its life with the built program: `live start`,
// `revive` and `stop` run from stand-in host sessions (processes named
// `claude` that end when the command does, or stay), the real psyche
// wrapper, and the fake assistant on PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/process/psyche_user.h"
#include "common/tracked/commit.h"
#include "common/tracked/seed.h"
#include "common/records/types.h"
#include "common/process/process.h"
#include "live/context/status.h"
#include "live/launch.h"
#include "live/live_support.h"
#include "platform/process_guard.h"
#include "platform/process_tree.h"
#include "support/msg_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::BackgroundProcess;
using test::read_file;

class AgentLife : public test::TrackedTest {
  protected:
    AgentLife() {
        fs::create_directories(bin());
        fs::create_directories(project());
        for (const char* name : {"claude", "qcz"}) {
            fs::create_symlink(test::helper_path("fake_assistant"), bin() / name);
        }
        const char* path = std::getenv("PATH");
        env_["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
        env_["FAKE_ASSISTANT_CALLS"] = (home() / "calls.jsonl").string();
        env_["FAKE_ASSISTANT_SCRIPT"] = script_file().string();
        env_["CLAUDE_CONFIG_DIR"] = (home() / "claude-config").string();
        env_["ROOK_SESSION_ID"] = std::nullopt;
        env_["TYX_WRAPPER_HANDOFF"] = std::nullopt;
        env_["ROOK_TEST_ORPHAN_GRACE_SECS"] = "1";
        script(json::array({{{"text", "ok"}}}));
    }

    ~AgentLife() override {
        for (const char* id : {"alpha", "beta"}) (void)rook({"live", "stop", id});
        std::error_code ec;
        fs::remove(ready_file("sp"), ec);
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "wrapper log:\n" << read_file(psyche_wrapper_log_file("alpha"));
    }

    fs::path bin() const { return home() / "bin-fake"; }
    fs::path project() const { return home() / "proj"; }
    fs::path script_file() const { return home() / "script.json"; }
    void script(const json& answers) { test::write_file(script_file(), answers.dump()); }

    test::RunOptions opts(const std::string& input = "") const {
        test::RunOptions o;
        o.env = env_;
        o.cwd = project();
        o.stdin_text = input;
        return o;
    }
    BackgroundProcess::Options bg_opts() const {
        BackgroundProcess::Options o;
        o.env = env_;
        o.cwd = project();
        return o;
    }

    test::ProcResult rook(const std::vector<std::string>& args, const std::string& input = "") {
        return test::run_rook(args, opts(input));
    }
    // `rook` run by a host session that ends with it.
    test::ProcResult rook_in_passing_host(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {test::rook_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run_program(test::helper_path("claude"), argv, opts());
    }
    // A host session that runs `rook <command>` and then stays while the
    // file `stay` exists.
    BackgroundProcess staying_host(const std::string& command, const fs::path& stay) {
        test::write_file(stay, "");
        return BackgroundProcess(
            test::helper_path("claude"),
            {"/bin/sh", "-c",
             "\"$0\" " + command + " && while [ -e \"$1\" ]; do sleep 0.1; done",
             test::rook_binary().string(), stay.string()},
            bg_opts());
    }

    std::vector<json> calls() const {
        std::vector<json> out;
        for (const auto& line : test::complete_lines(home() / "calls.jsonl")) {
            out.push_back(json::parse(line));
        }
        return out;
    }

    std::string log_text() const { return read_file(psyche_wrapper_log_file("alpha")); }

    std::map<std::string, std::optional<std::string>> env_;
};

// The processes of this home tree running `rook <command> <id>`, a process's
// own forked child (same command line until it runs another program) left
// out.
std::vector<std::uint32_t> running(const std::string& command, const std::string& id) {
    std::vector<std::uint32_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<std::uint32_t>(std::stoul(name));
        auto argv = platform::process_argv(pid);
        if (!argv || argv->size() < 3 || (*argv)[1] != command || (*argv)[2] != id) continue;
        if (!test::process_runs(static_cast<pid_t>(pid)) || !serves_this_home(pid)) continue;
        found.push_back(pid);
    }
    std::vector<std::uint32_t> leaders;
    for (std::uint32_t pid : found) {
        auto entry = platform::read_proc_entry(pid);
        if (entry && std::find(found.begin(), found.end(), entry->ppid) != found.end()) continue;
        leaders.push_back(pid);
    }
    return leaders;
}

// The one wrapper that a host session's `live start alpha` started; 0 when
// the start did not say so or not exactly one wrapper runs. It returns once
// the start has let go of alpha's launch lock: the start prints its line
// while it still holds the lock, and a launch until then is refused as one
// in progress.
std::uint32_t wrapper_started_by(BackgroundProcess& host) {
    auto line = host.read_line();
    EXPECT_TRUE(line && line->rfind("Started live agent alpha", 0) == 0) << host.stderr_text();
    EXPECT_TRUE(test::wait_until([] { return take_launch_lock("alpha").ok(); }))
        << "the start of alpha kept its launch lock";
    const auto wrappers = running("_psyche-wrapper", "alpha");
    EXPECT_EQ(wrappers.size(), 1u);
    return line && wrappers.size() == 1 ? wrappers[0] : 0;
}

// The next morning: the session that started the agent has ended without a
// signoff (its wrapper signed the Psyche off), and a new session revives it.
// The new session owns the Self from then on, so the agent stays up.
TEST_F(AgentLife, ReviveFromANewSessionAfterTheOldOneEnded) {
    auto first = rook_in_passing_host({"live", "start", "alpha", "--period", "1"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_TRUE(test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }))
        << "the wrapper of the ended session's agent did not end";
    // Its wrapper signed the Self off: nothing of it is left up.
    EXPECT_FALSE(fs::exists(ready_file("alpha")));
    auto doctor = rook({"doctor"});
    EXPECT_NE(doctor.out.find("Pass  rookery  no stale perches\n"), std::string::npos) << doctor.out;

    BackgroundProcess host = staying_host("live revive alpha --period 1", home() / "stay-b");
    auto line = host.read_line();
    ASSERT_TRUE(line) << host.stderr_text();
    ASSERT_EQ(line->rfind("Revived live agent alpha: wrapper pid ", 0), 0u) << *line;
    const auto wrappers = running("_psyche-wrapper", "alpha");
    ASSERT_EQ(wrappers.size(), 1u);
    EXPECT_EQ(read_perch_info("alpha")->parent_pid, static_cast<std::uint32_t>(host.pid()));

    // Two more turns of the wrapper's loop, each of which begins with the
    // orphan check (grace 1 s here), or the end of the wrapper.
    ASSERT_TRUE(test::wait_until([&] {
        return log_text().find("poll iteration 3 starting") != std::string::npos ||
               !test::process_runs(static_cast<pid_t>(wrappers[0]));
    }));
    EXPECT_TRUE(test::process_runs(static_cast<pid_t>(wrappers[0])));
    EXPECT_EQ(log_text().find("orphan confirmed"), std::string::npos);
    EXPECT_TRUE(fs::exists(ready_file("alpha-psyche")));
    auto list = rook({"live", "list"});
    EXPECT_NE(list.out.find(":alpha\n"), std::string::npos) << list.out;
}

// A Self whose session still runs is not taken over by another session:
// neither start nor revive (which ends nothing of it) goes through, until
// that session has ended.
TEST_F(AgentLife, AnotherRunningSessionKeepsItsSelf) {
    const fs::path stay = home() / "stay-owner";
    BackgroundProcess owner = staying_host("live start alpha --period 60", stay);
    const std::uint32_t wrapper = wrapper_started_by(owner);
    ASSERT_NE(wrapper, 0u);
    const std::string refusal = "belongs to another session that is still running (pid " +
                                std::to_string(owner.pid()) + ")";

    auto r = rook_in_passing_host({"live", "revive", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("live revive: the Self alpha " + refusal), std::string::npos) << r.err;
    EXPECT_TRUE(test::process_runs(static_cast<pid_t>(wrapper)));
    // A start from here does not advise the revive it would refuse.
    r = rook_in_passing_host({"live", "start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("live start: the psyche wrapper of alpha is already running (pid " +
                         std::to_string(wrapper) +
                         "), and its Self belongs to another session that is still running; "
                         "revive it from that session, or end it with `rook live stop alpha`\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("live revive alpha`"), std::string::npos) << r.err;
    EXPECT_TRUE(test::process_runs(static_cast<pid_t>(wrapper)));

    // Its wrapper gone (killed, not stopped), a start from elsewhere is
    // refused too.
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }));
    r = rook_in_passing_host({"live", "start", "alpha"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("live start: the Self alpha " + refusal), std::string::npos) << r.err;
    EXPECT_TRUE(running("_psyche-wrapper", "alpha").empty());

    // Once that session has ended, another may start it.
    fs::remove(stay);
    ASSERT_TRUE(owner.wait_exit());
    r = rook({"live", "start", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(running("_psyche-wrapper", "alpha").size(), 1u);
}

// A perch that a shell set up with `rook setup` is that shell's: a `live
// start` the shell runs through a passing process (`timeout`) makes it the
// live agent's perch, still the shell's with its session id, so a reminder
// set for it no longer draws a warning and fires in its listener `poll
// --live`; an assistant session the shell started takes it over.
TEST_F(AgentLife, APerchTheShellSetUpBecomesItsLiveAgent) {
    struct Case {
        std::string id;
        std::string start;  // how the shell runs `live start` ("$0" is rook)
        bool shell_keeps_it;
    };
    const Case cases[] = {
        {"alpha", "timeout 60 \"$0\" live start alpha --period 60", true},
        {"beta", "\"$2\" /bin/sh -c 'exec \"$0\" live start beta --period 60' \"$0\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const fs::path stay = home() / ("stay-" + c.id);
        test::write_file(stay, "");
        BackgroundProcess shell(
            "/bin/sh",
            {"-c",
             "\"$0\" setup " + c.id + " >/dev/null && echo \"set up\" && " + c.start +
                 "; echo \"start $?\"; while [ -e \"$1\" ]; do sleep 0.1; done",
             test::rook_binary().string(), stay.string(), test::helper_path("claude").string()},
            bg_opts());
        ASSERT_EQ(shell.read_line(), "set up") << shell.stderr_text();
        const std::string session = read_perch_info(c.id)->session_id;
        auto line = shell.read_line();
        ASSERT_TRUE(line) << shell.stderr_text();
        EXPECT_TRUE(line->starts_with("Started live agent " + c.id + ": wrapper pid ")) << *line;
        EXPECT_EQ(shell.read_line(), "start 0") << shell.stderr_text();

        const auto info = read_perch_info(c.id);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->state, PerchState::Live);
        const auto shell_pid = static_cast<std::uint32_t>(shell.pid());
        EXPECT_EQ(info->parent_pid == shell_pid, c.shell_keeps_it);
        EXPECT_EQ(info->session_id == session, c.shell_keeps_it);
        if (!c.shell_keeps_it) continue;

        auto alarm = rook({"new-alarm", c.id, "2020-01-01T00:00:00Z", "--", "check", "CI"});
        EXPECT_EQ(alarm.exit_code, 0) << alarm.err;
        EXPECT_EQ(alarm.err, "");
        auto fired = rook({"poll", c.id, "--live", "--once"});
        EXPECT_NE(fired.out.find("<EVENT type=\"alarm\""), std::string::npos) << fired.out;
        EXPECT_NE(fired.out.find(">check CI</EVENT>"), std::string::npos) << fired.out;
        fs::remove(stay);
        EXPECT_TRUE(shell.wait_exit());
    }
}

// The pids of the first resumed run the fake assistant recorded and of the
// child it started; (-1, -1) when none came.
std::pair<pid_t, pid_t> first_resumed_run(const std::function<std::vector<json>()>& calls) {
    std::optional<json> run;
    test::wait_until([&] {
        for (const json& call : calls()) {
            if (call["kind"] == "resume" && !run) run = call;
        }
        return run.has_value();
    });
    if (!run) return {-1, -1};
    return {static_cast<pid_t>(run->at("pid").get<long long>()),
            static_cast<pid_t>(run->value("child_pid", -1LL))};
}

// A run that goes on for ten minutes, with a child of its own.
const json kLongRun = {{"init", json::array({{{"text", "ok"}}})},
                       {"resume", json::array({{{"text", "late"},
                                                {"delay_ms", 600000},
                                                {"linger_child", true}}})}};

// Ending a wrapper in the middle of an assistant run ends that run (and
// what it started) too, for `live stop` and `live revive` alike; a wrapper
// killed (SIGKILL) during a run cannot end it itself: the next start,
// revive or stop of the agent ends what it left, and says so.
TEST_F(AgentLife, EndingTheWrapperEndsItsRun) {
    script(kLongRun);
    struct Case {
        const char* ender;
        bool killed_first;
    };
    for (const Case& c : {Case{"stop", false}, Case{"revive", false}, Case{"revive", true},
                          Case{"start", true}, Case{"stop", true}}) {
        SCOPED_TRACE(std::string(c.ender) + (c.killed_first ? " after a kill" : ""));
        std::error_code ec;
        fs::remove(home() / "calls.jsonl", ec);
        auto r = rook({"live", "start", "alpha", "--period", "600"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_EQ(rook({"send", "alpha-psyche", "alpha"}, "hello").exit_code, 0);
        const auto [run_pid, tool_pid] = first_resumed_run([&] { return calls(); });
        ASSERT_GT(run_pid, 0);
        ASSERT_GT(tool_pid, 0);
        if (c.killed_first) {
            const auto wrappers = running("_psyche-wrapper", "alpha");
            ASSERT_EQ(wrappers.size(), 1u);
            ASSERT_EQ(::kill(static_cast<pid_t>(wrappers[0]), SIGKILL), 0);
            ASSERT_TRUE(
                test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }));
            EXPECT_TRUE(test::process_runs(run_pid));
            EXPECT_TRUE(test::process_runs(tool_pid));
        }

        r = rook({"live", c.ender, "alpha"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (c.killed_first) {
            EXPECT_NE(r.err.find("the assistant run left by a killed psyche wrapper of alpha "
                                 "(process group " +
                                 std::to_string(run_pid) + ") was ended"),
                      std::string::npos)
                << r.err;
        }
        EXPECT_TRUE(test::wait_until([&] {
            return !test::process_runs(run_pid) && !test::process_runs(tool_pid);
        }));
        ASSERT_EQ(rook({"live", "stop", "alpha"}).exit_code, 0);
    }
}

// The Self signs off with final words, its wrapper is killed (SIGKILL)
// while the final session runs, and the session that started the agent
// ends. A new session in the project revives the agent: it is told where
// the words are, nothing of the killed run is left, and psyche-download
// there shows the words.
TEST_F(AgentLife, FinalWordsOutliveAWrapperKilledDuringTheFinalSession) {
    script({{"init", json::array({{{"text", "ok"}}})},
            {"resume", json::array({{{"text", "saved"},
                                     {"wait_for", (home() / "never").string()},
                                     {"linger_child", true}}})}});
    const fs::path stay = home() / "stay-a";
    BackgroundProcess host = staying_host("live start alpha --period 60", stay);
    const std::uint32_t wrapper = wrapper_started_by(host);
    ASSERT_NE(wrapper, 0u);

    auto signed_off = rook({"live", "signoff", "alpha", "yes", "-m", "ship it on friday"});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    const auto [run_pid, tool_pid] = first_resumed_run([&] { return calls(); });
    ASSERT_GT(run_pid, 0);
    ASSERT_NE(calls().back()["stdin"].get<std::string>().find(
                  "FINAL COMMUNE:<br>ship it on friday"),
              std::string::npos);
    ASSERT_EQ(::kill(static_cast<pid_t>(wrapper), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }));
    fs::remove(stay);
    ASSERT_TRUE(host.wait_exit());

    script(json::array({{{"text", "ok"}}}));
    auto revived = rook_in_passing_host({"live", "revive", "alpha", "--period", "60"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    EXPECT_NE(revived.err.find("WARNING: final words of alpha (generation 1) that no final "
                               "session stored are kept in " +
                               (status_dir() / "alpha.final-words-1-").string()),
              std::string::npos)
        << revived.err;
    EXPECT_NE(revived.err.find("(see " + (status_dir() / "logs" / "alpha-gen1-").string()),
              std::string::npos)
        << revived.err;
    EXPECT_FALSE(test::process_runs(run_pid));
    EXPECT_FALSE(test::process_runs(tool_pid));

    auto download = rook({"live", "psyche-download", "alpha"});
    EXPECT_NE(download.out.find("## Pending Final Words (written "), std::string::npos)
        << download.out << download.err;
    EXPECT_NE(download.out.find("### Final commune\nship it on friday\n"), std::string::npos)
        << download.out;
    // The fold is committed at once.
    const fs::path wt = agent_dir("alpha");
    EXPECT_EQ(test::git_in(wt, {"log", "-1", "--pretty=%s"}),
              "pending-fold: alpha live_context \xE2\x80\x94 sections folded in by psyche-download");
    EXPECT_EQ(test::git_in(wt, {"status", "--porcelain", "--", "live_context.md"}), "");
}

// One launch of an id at a time: a launch that finds another in progress
// refuses, and two at once leave one wrapper (one Spine). One whose lock
// cannot be opened names the lock file.
TEST_F(AgentLife, OneLaunchOfAnIdAtATime) {
    const fs::path lock = perch_dir("gamma") / std::string(kLaunchLockName);
    fs::create_directories(lock);
    auto refused = rook({"live", "revive", "gamma"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err,
              "live revive: cannot open the launch lock " + lock.string() + ": Is a directory\n");

    struct Case {
        std::vector<std::string> args;
        std::string process;
        std::string id;
    };
    const Case cases[] = {
        {{"live", "start", "alpha", "--period", "60"}, "_psyche-wrapper", "alpha"},
        {{"live", "boot-spine", "sp"}, "_spine-wrapper", "sp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        {
            auto held = take_launch_lock(c.id);
            ASSERT_TRUE(held) << held.error();
            auto r = rook(c.args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_NE(r.err.find("live " + c.args[1] + ": another launch of " + c.id +
                                 " is in progress"),
                      std::string::npos)
                << r.err;
            EXPECT_TRUE(running(c.process, c.id).empty());
        }
        BackgroundProcess one = BackgroundProcess::rook(c.args, bg_opts());
        BackgroundProcess two = BackgroundProcess::rook(c.args, bg_opts());
        const auto a = one.wait_exit();
        const auto b = two.wait_exit();
        ASSERT_TRUE(a && b);
        EXPECT_EQ((*a == 0) + (*b == 0), 1) << one.stderr_text() << two.stderr_text();
        EXPECT_EQ(running(c.process, c.id).size(), 1u);
    }
}

// A first run that fails (an API error) is reported after the start line;
// the start still succeeds, and the wrapper stays to serve the next message.
// The start's own bookkeeping leaves the agent clean all the same: the
// tracked info.json it rewrote is committed, so `doctor` calls no agent
// dirty that nobody touched.
TEST_F(AgentLife, AFailedFirstRunIsReported) {
    // The doctor's git runs below get time enough on a loaded machine.
    env_["ROOK_GIT_TIMEOUT_SCALE"] = "20";
    script({{"init", json::array({{{"text", "API Error: 529 overloaded"}, {"exit", 1}}})},
            {"*", json::array({{{"text", "ok"}}})}});
    auto r = rook({"live", "start", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Started live agent alpha: wrapper pid ", 0), 0u) << r.out;
    EXPECT_NE(r.err.find("WARNING: the first run of the Psyche of alpha failed; the wrapper goes "
                         "on and serves the next message. See the wrapper log: " +
                         psyche_wrapper_log_file("alpha").string() + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(running("_psyche-wrapper", "alpha").size(), 1u);

    ASSERT_EQ(rook({"live", "stop", "alpha"}).exit_code, 0);
    EXPECT_EQ(test::git_in(agent_dir("alpha"), {"status", "--porcelain", "--", "info.json"}), "");
    EXPECT_EQ(test::git_in(agent_dir("alpha"), {"log", "-1", "--pretty=%s", "--", "info.json"}),
              "info: alpha boot");
    auto doctor = rook({"doctor"});
    EXPECT_NE(doctor.out.find("tracked:agent:alpha"), std::string::npos)
        << doctor.exit_code << "\n" << doctor.out << doctor.err;
    EXPECT_EQ(doctor.out.find("dirty"), std::string::npos) << doctor.out;
    script(json::array({{{"text", "ok"}}}));
    r = rook({"live", "start", "alpha"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err.find("first run"), std::string::npos) << r.err;
}

// The period an agent runs with: given at start, kept by a revive or a
// reboot that gives none, replaced by one that gives another.
TEST_F(AgentLife, ReviveAndRebootKeepThePeriod) {
    auto period_of_wrapper = [&]() -> std::string {
        const auto wrappers = running("_psyche-wrapper", "alpha");
        if (wrappers.size() != 1) return "wrappers: " + std::to_string(wrappers.size());
        auto argv = platform::process_argv(wrappers[0]);
        return argv && argv->size() > 3 ? (*argv)[3] : "?";
    };
    struct Step {
        std::vector<std::string> args;
        std::string period;
    };
    const Step steps[] = {
        {{"live", "start", "alpha", "--period", "77"}, "77"},
        {{"live", "revive", "alpha"}, "77"},
        {{"reboot", "alpha"}, "77"},
        {{"live", "revive", "alpha", "--period", "90"}, "90"},
        {{"reboot", "alpha-psyche"}, "90"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args[0] + " " + step.args[1]);
        auto r = rook(step.args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(period_of_wrapper(), step.period);
    }
}

// Nothing but the launches starts a wrapper, and a wrapper started by hand
// beside a running one leaves at once: the running one keeps its session,
// perch and files.
TEST_F(AgentLife, ASecondWrapperForOneSelfLeavesAtOnce) {
    auto r = rook({"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto wrappers = running("_psyche-wrapper", "alpha");
    ASSERT_EQ(wrappers.size(), 1u);
    const std::string state = read_file(wrapper_state_path("alpha-psyche"));

    auto second = rook({"_psyche-wrapper", "alpha", "600", "1", "alpha-psyche-1"});
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_NE(second.err.find("rook: another psyche wrapper of alpha is running (pid " +
                              std::to_string(wrappers[0]) + "); this wrapper (pid "),
              std::string::npos)
        << second.err;
    EXPECT_NE(log_text().find("another psyche wrapper of alpha is running (pid " +
                              std::to_string(wrappers[0]) + "); this wrapper (pid "),
              std::string::npos);
    EXPECT_EQ(read_file(wrapper_state_path("alpha-psyche")), state);
    EXPECT_TRUE(fs::exists(ready_file("alpha-psyche")));
    EXPECT_EQ(running("_psyche-wrapper", "alpha"), wrappers);
    // The running one still serves.
    ASSERT_EQ(rook({"send", "alpha-psyche", "alpha"}, "still there?").exit_code, 0);
    EXPECT_TRUE(test::wait_until([&] {
        for (const json& call : calls()) {
            if (call["kind"] == "resume") return true;
        }
        return false;
    }));
}

// A commune drop whose run was cut short by a SIGKILL of its wrapper stays
// in `.claude` (the Self's listener announces a path only once) and in the
// line of messages kept in the Psyche's perch: the next wrapper runs it
// from there, without announcing it again, and its run consumes it.
TEST_F(AgentLife, ACommuneDropCutShortIsTakenUpByTheNextWrapper) {
    const fs::path gate = home() / "hold-commune";
    test::write_file(gate, "");
    script({{"init", json::array({{{"text", "ok"}}})},
            {"resume", json::array({{{"text", "ok"}, {"hold_while", gate.string()}},
                                    {{"text", "ok"}}})}});
    auto r = rook({"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto first = running("_psyche-wrapper", "alpha");
    ASSERT_EQ(first.size(), 1u);

    const fs::path drop = fs::canonical(project()) / ".claude" / "alpha-commune.md";
    test::write_file(drop, "notes from the Self\n");
    // What the Self's listener sends when it sees the file.
    ASSERT_EQ(rook({"send", "alpha-psyche", "alpha"},
                   "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() +
                       "\" from=\"alpha\"></EVENT>")
                  .exit_code,
              0);
    std::optional<json> run;
    ASSERT_TRUE(test::wait_until([&] {
        for (const json& call : calls()) {
            if (call["kind"] == "resume") run = call;
        }
        return run.has_value();
    }));
    ASSERT_EQ(::kill(static_cast<pid_t>(first[0]), SIGKILL), 0);
    ASSERT_EQ(::kill(static_cast<pid_t>(run->at("pid").get<long long>()), SIGKILL), 0);
    ASSERT_TRUE(test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }));
    fs::remove(gate);
    EXPECT_TRUE(fs::exists(drop));

    r = rook({"live", "revive", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(drop); })) << log_text();
    EXPECT_NE(log_text().find("1 message(s) waiting from an earlier wrapper"), std::string::npos);
    EXPECT_EQ(log_text().find("[FILE-DROP] announcing again"), std::string::npos);
    EXPECT_NE(log_text().find("[FILE-DROP] consumed kind=commune path=" + drop.string() +
                              " (deleted)"),
              std::string::npos);
    int commune_runs = 0;
    for (const json& call : calls()) {
        const std::string in = call["stdin"].get<std::string>();
        if (call["kind"] == "resume" && in.find("<EVENT type=\"commune\"") != std::string::npos &&
            in.find("notes from the Self") != std::string::npos) {
            ++commune_runs;
        }
    }
    EXPECT_EQ(commune_runs, 2);
}

// What a run writes into the agent's worktree is committed after it, the
// final session's too, and the log says so; a run that changes nothing says
// that no commit was made.
TEST_F(AgentLife, WhatARunWritesIsCommitted) {
    // The doctor's git runs below get time enough on a loaded machine.
    env_["ROOK_GIT_TIMEOUT_SCALE"] = "20";
    script({{"init", json::array({{{"text", "ok"}}})},
            {"resume",
             json::array({{{"text", "ok"}, {"write_file", {"agents/alpha/live_context.md", "v1\n"}}},
                          {{"text", "ok"}},
                          {{"text", "saved"},
                           {"write_file", {"agents/alpha/live_context.md", "v2 final\n"}}}})}});
    auto r = rook({"live", "start", "alpha", "--period", "600"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const fs::path wt = agent_dir("alpha");
    for (const char* text : {"first", "second"}) {
        ASSERT_EQ(rook({"send", "alpha-psyche", "alpha"}, text).exit_code, 0);
    }
    ASSERT_TRUE(test::wait_until([&] {
        return log_text().find("auto-commit: no commit after resume_session_with_exit: nothing "
                               "changed in agents/alpha but sessions.log") != std::string::npos;
    })) << log_text();
    // The runs changed the sessions log alone since: git shows it, the
    // doctor calls the agent no dirty one. (The wrapper may still be
    // replacing the log through a temporary file of its own a moment after
    // that line: wait until it has.)
    std::string status;
    EXPECT_TRUE(test::wait_until([&] {
        status = test::git_in(wt, {"status", "--porcelain"});
        return status.find("sessions.log.tmp") == std::string::npos;
    })) << status;
    EXPECT_TRUE(status.ends_with(" sessions.log") && status.find('\n') == std::string::npos)
        << status;
    auto doctor = rook({"doctor"});
    EXPECT_NE(doctor.out.find("tracked:agent:alpha"), std::string::npos)
        << doctor.exit_code << "\n" << doctor.out << doctor.err;
    EXPECT_EQ(doctor.out.find("dirty"), std::string::npos) << doctor.out;
    // The new generation was told whom it serves and where its folder is.
    bool told = false;
    for (auto& c : calls())
        if (c["kind"] == "init")
            told = c["stdin"].get<std::string>().find(
                       "You are alpha-psyche, the Psyche of the live agent alpha (your Self).\n"
                       "Your folder is agents/alpha/") != std::string::npos;
    EXPECT_TRUE(told);
    // ("auto-commit: committed <files> in ...": the tracked info.json that
    // the launch's and the signoff's bookkeeping rewrite may ride along.)
    EXPECT_NE(log_text().find("live_context.md in agents/alpha after resume_session_with_exit"),
              std::string::npos);
    EXPECT_EQ(test::git_in(wt, {"log", "-1", "--pretty=%s"}),
              "context-save: alpha live_context \xE2\x80\x94 resume_session_with_exit");

    r = rook({"live", "signoff", "alpha", "yes", "-m", "good night"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(test::wait_until([&] { return running("_psyche-wrapper", "alpha").empty(); }));
    EXPECT_NE(log_text().find("live_context.md in agents/alpha after final_session"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("git_commit_context"), std::string::npos);
    EXPECT_NE(log_text().find("signoff confirmed"), std::string::npos);
    EXPECT_EQ(test::git_in(wt, {"show", "HEAD:live_context.md"}), "v2 final");
    EXPECT_EQ(test::git_in(wt, {"status", "--porcelain", "--", "live_context.md"}), "");
}

// As root no Psyche can run (the host refuses its runs): start, revive,
// fork and reboot refuse at once with the reason `doctor` gives, each in
// its own name, and start and create nothing, not even the home tree's
// folders.
TEST_F(AgentLife, AsRootNoLaunchStartsAnything) {
    if (::geteuid() != 0) GTEST_SKIP() << "the refusal is for root";
    env_[std::string(kAllowRootPsycheEnv)] = std::nullopt;
    const std::string reason =
        "running as root: the assistant host refuses --dangerously-skip-permissions for root, so "
        "no Psyche can run for this user";
    {
        const fs::path fresh = home() / "fresh-home";
        auto fresh_env = env_;
        env_["TYX_HOME"] = fresh.string();
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"live", "start", "kr"},
              {"live", "revive", "kr"},
              {"live", "fork", "src", "kr"},
              {"reboot", "kr"},
              {"reboot"}}) {
            SCOPED_TRACE(testing::PrintToString(args));
            auto r = rook(args);
            EXPECT_EQ(r.exit_code, 1);
            const std::string command = args[0] == "reboot" ? "reboot" : "live " + args[1];
            EXPECT_TRUE(r.err.starts_with(command + ": " + reason)) << r.err;
            EXPECT_FALSE(fs::exists(fresh)) << "created by " << args[0];
        }
        env_ = fresh_env;
    }
    const std::vector<std::vector<std::string>> launches = {
        {"live", "start", "alpha"},
        {"live", "revive", "alpha", "--period", "60"},
        {"live", "fork", "src", "alpha"},
    };
    for (const auto& args : launches) {
        SCOPED_TRACE(args[1]);
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "live " + args[1] + ": " + reason + "; nothing was started\n");
        EXPECT_TRUE(running("_psyche-wrapper", "alpha").empty());
        EXPECT_FALSE(fs::exists(perch_dir("alpha")));
        EXPECT_FALSE(fs::exists(perch_dir("alpha-psyche")));
        EXPECT_FALSE(fs::exists(project() / ".claude"));
        EXPECT_FALSE(fs::exists(home() / "status" / "alpha.json"));
        EXPECT_FALSE(fs::exists(agent_dir("alpha")));
    }
    auto doctor = rook({"doctor"});
    EXPECT_NE(doctor.out.find("Warn  user  " + reason + " (messaging still works)\n"),
              std::string::npos)
        << doctor.out;
}

// Two forks into one new id at once: one copies, commits and starts the
// agent whole; the other is refused, and every refusal says why.
TEST_F(AgentLife, TwoForksIntoOneIdAtOnce) {
    auto src = ensure_agent_worktree("src");
    ASSERT_TRUE(src.ok());
    test::write_file(src.value() / "live_context.md", "ctx body\n");
    ASSERT_TRUE(commit_agent_payload(src.value(), {"live_context.md"}, "store").ok());

    const std::vector<std::string> args = {"live", "fork", "src", "alpha", "--period", "600"};
    {
        auto held = take_launch_lock("alpha");
        ASSERT_TRUE(held) << held.error();
        auto r = rook(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "COLLISION:alpha another launch of alpha is in progress (use a different "
                         "new_id)\n");
        EXPECT_FALSE(fs::exists(agent_dir("alpha")));
    }
    BackgroundProcess one = BackgroundProcess::rook(args, bg_opts());
    BackgroundProcess two = BackgroundProcess::rook(args, bg_opts());
    const auto a = one.wait_exit();
    const auto b = two.wait_exit();
    ASSERT_TRUE(a && b);
    const std::string errors = one.stderr_text() + two.stderr_text();
    EXPECT_EQ((*a == 0) + (*b == 0), 1) << errors;
    EXPECT_NE(errors.find("COLLISION:alpha "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("git failed: \n"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("[fork]"), std::string::npos) << errors;
    EXPECT_EQ(running("_psyche-wrapper", "alpha").size(), 1u);
    EXPECT_EQ(test::git_in(agent_dir("alpha"), {"show", "HEAD:live_context.md"}), "ctx body");
    EXPECT_EQ(test::git_in(agent_dir("alpha"),
                           {"status", "--porcelain", "--", "live_context.md"}),
              "");
    EXPECT_NE(test::git_in(agent_dir("alpha"), {"log", "--pretty=%s"})
                  .find("context-save: alpha live_context \xE2\x80\x94 fork"),
              std::string::npos);
}

}  // namespace
}  // namespace rook
