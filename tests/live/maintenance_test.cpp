// `live stop`, `live list`, `live pulse-wait`, `live list-psyches` and
// `live clear-psyche` against the built `rook` in a temporary home tree,
// with a stand-in psyche wrapper where one must run.

#include "live/maintenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/home/wrapper_state.h"
#include "common/transport/registry.h"
#include "live/context/status.h"
#include "live/live_support.h"

namespace rook::test {
namespace {

namespace fs = std::filesystem;

std::string history_member(const std::string& name) {
    return R"(,"project_history":[{"name":")" + name +
           R"(","branch":"","first_seen":"2026-05-20T10:00:00Z","last_seen":"2026-05-20T10:00:00Z"}])";
}

class LiveMaintenance : public TempHomeTest {
  protected:
    ProcResult rook_in(const fs::path& cwd, const std::vector<std::string>& args) {
        RunOptions opts;
        opts.cwd = cwd;
        opts.env["ROOK_SESSION_ID"] = std::nullopt;
        return run_rook(args, opts);
    }
    ProcResult rook(const std::vector<std::string>& args) { return rook_in(home(), args); }

    void pid_file(const std::string& self, const std::string& text) {
        write_file(psyche_wrapper_pid_file(self), text);
    }

    // Everything clear-psyche removes, for `self`.
    void psyche_state(const std::string& self) {
        plant_perch(self + "-psyche", perch_record(self + "-psyche", "\"BUSY\"", "psyche"), true);
        write_psyche_status(self,
                            PsycheStatus{3, self + "-psyche-3-10-00", "2026-05-20T10:00:00Z"});
        ASSERT_TRUE(write_wrapper_state(self + "-psyche", WrapperHandoffState{"u-1", 3, 0}));
    }
    bool has_psyche_state(const std::string& self) {
        return fs::exists(psyche_status_path(self)) &&
               fs::exists(wrapper_state_path(self + "-psyche"));
    }

    TempDir outside_;
};

TEST_F(LiveMaintenance, ListShowsOnlyLiveAgents) {
    plant_perch("on", perch_record("on", this_pid(), "live", history_member("proj")), true);
    plant_perch("old", perch_record("old", this_pid(), "live"), false);
    for (const std::string state : {"listener", "capsule", "psyche", "spine", "touch", "working"}) {
        plant_perch("x-" + state,
                    perch_record("x-" + state, this_pid(), state, history_member("proj")), true);
    }
    const fs::path proj = outside_.path() / "proj";
    fs::create_directories(proj);

    struct Case {
        std::vector<std::string> flags;
        std::string out;
    };
    const std::vector<Case> cases = {
        {{}, "ONLINE:on\n"},
        {{"--all"}, "OFFLINE:old\nONLINE:on\n"},
        {{"--offline"}, "OFFLINE:old\n"},
        {{"--all", "--here"}, "ONLINE:on\n"},
        {{"--offline", "--here"}, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"live", "list"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        auto r = rook_in(proj, args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.flags);
    }
    auto verbose = rook({"live", "list", "--verbose"});
    EXPECT_EQ(verbose.exit_code, 0);
    EXPECT_TRUE(verbose.out.starts_with("ONLINE:on\n{\n")) << verbose.out;
    EXPECT_TRUE(verbose.out.ends_with("}\npending: 0\nlistener: none\n")) << verbose.out;
    auto both = rook({"live", "list", "--all", "--offline"});
    EXPECT_EQ(both.exit_code, 2);
    EXPECT_EQ(both.out, "");
}

TEST_F(LiveMaintenance, PulseWait) {
    auto r = rook({"live", "pulse-wait", "0"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "PULSE_TRIGGER\n");
    auto missing = rook({"live", "pulse-wait"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("the following required argument was not provided: seconds"),
              std::string::npos)
        << missing.err;
    EXPECT_EQ(rook({"live", "pulse-wait", "-1"}).exit_code, 2);
    EXPECT_EQ(rook({"live", "pulse-wait", "ten"}).exit_code, 2);
}

// A pid file is only a hint: a pid that has ended or that runs something
// other than that Self's wrapper lists as stopped.
TEST_F(LiveMaintenance, ListPsychesJudgesEachWrapperByWhatRuns) {
    plant_perch("a-psyche", perch_record("a-psyche", "\"BUSY\"", "psyche"), false);
    plant_perch("b-psyche", perch_record("b-psyche", "\"BUSY\"", "psyche"), true);
    plant_perch("c-psyche", perch_record("c-psyche", "\"BUSY\"", "psyche"), true);
    plant_perch("d-psyche", perch_record("d-psyche", "\"BUSY\"", "psyche"), true);
    plant_perch("e", perch_record("e", this_pid(), "live"), true);
    const std::uint32_t dead = gone_pid();
    pid_file("b", std::to_string(dead));
    BackgroundProcess sleeper("/bin/sh", {"-c", "exec sleep 60"}, {});
    pid_file("c", std::to_string(sleeper.pid()));
    FakeWrapper wrapper("d", "rook");
    pid_file("d", std::to_string(wrapper.pid()));
    // A wrapper of d does not count as c's, nor as the orphan pid file's.
    FakeWrapper other("d", "rook");
    pid_file("gone", std::to_string(other.pid()));

    auto r = rook({"live", "list-psyches"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "a-psyche pid=- stopped\n"
              "b-psyche pid=" +
                  std::to_string(dead) +
                  " stopped\n"
                  "c-psyche pid=" +
                  std::to_string(sleeper.pid()) +
                  " stopped\n"
                  "d-psyche pid=" +
                  std::to_string(wrapper.pid()) +
                  " running\n"
                  "gone-psyche pid=" +
                  std::to_string(other.pid()) + " stopped\n");
    EXPECT_TRUE(sleeper.running());
}

TEST_F(LiveMaintenance, ClearPsycheRemovesItsStateUnlessTheWrapperRuns) {
    psyche_state("alpha");
    // The wrapper is known by what it runs, whatever its program's name.
    for (const char* name : {"rook", "not-rook"}) {
        SCOPED_TRACE(name);
        FakeWrapper wrapper("alpha", name);
        // Refused whether the pid file names the wrapper or it has to be
        // looked up.
        for (const bool with_pid_file : {false, true}) {
            if (with_pid_file) pid_file("alpha", std::to_string(wrapper.pid()));
            auto refused = rook({"live", "clear-psyche", "alpha"});
            EXPECT_EQ(refused.exit_code, 1);
            EXPECT_NE(refused.err.find("is running (pid " + std::to_string(wrapper.pid())),
                      std::string::npos)
                << refused.err;
            EXPECT_TRUE(has_psyche_state("alpha"));
            EXPECT_EQ(fs::exists(psyche_wrapper_pid_file("alpha")), with_pid_file);
        }
        fs::remove(psyche_wrapper_pid_file("alpha"));
        ::kill(-wrapper.pid(), SIGTERM);  // the wrapper and its child
        ASSERT_TRUE(wrapper.wait_exit());
    }

    // The same pid file naming an ended process, or another Self's wrapper,
    // is no running wrapper (the stand-in runs while its Psyche is up).
    psyche_state("beta");
    FakeWrapper stranger("beta", "rook");
    for (const std::string& pid : {std::to_string(gone_pid()), std::to_string(stranger.pid())}) {
        psyche_state("alpha");
        pid_file("alpha", pid);
        auto r = rook({"live", "clear-psyche", "alpha"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Cleared psyche state of alpha\n");
        EXPECT_FALSE(fs::exists(psyche_status_path("alpha")));
        EXPECT_FALSE(fs::exists(wrapper_state_path("alpha-psyche")));
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));
        // The perches themselves stay.
        EXPECT_TRUE(fs::exists(info_file("alpha-psyche")));
    }
    EXPECT_TRUE(stranger.running());

    // Nothing to clear for a known agent is no error; an unknown one is.
    auto again = rook({"live", "clear-psyche", "alpha"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "No psyche state to clear for alpha\n");
    auto unknown = rook({"live", "clear-psyche", "nobody"});
    EXPECT_EQ(unknown.exit_code, 1);
    EXPECT_EQ(unknown.out, "");
    EXPECT_EQ(unknown.err, "clear-psyche: no agent 'nobody': it has no perch and no psyche state\n");
    // An invalid id names no file.
    auto bad = rook({"live", "clear-psyche", "../alpha"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_NE(bad.err.find("invalid agent_id"), std::string::npos);
    auto none = rook({"live", "clear-psyche"});
    EXPECT_EQ(none.exit_code, 1);
}

class LiveStop : public LiveMaintenance {
  protected:
    // A live agent that is up: Self and Psyche perches with `ready`.
    void live_agent(const std::string& self) {
        plant_perch(self, perch_record(self, this_pid(), "live"), true);
        plant_perch(self + "-psyche", perch_record(self + "-psyche", "\"BUSY\"", "psyche"), true);
    }
    bool ready(const std::string& id) const { return fs::exists(ready_file(id)); }
};

// The wrapper ends with everything in its process group, whether the pid
// file names it or it has to be looked up; both perches go down.
TEST_F(LiveStop, EndsTheWrapperAndItsChildren) {
    for (const bool with_pid_file : {true, false}) {
        live_agent("alpha");
        FakeWrapper wrapper("alpha", "rook");
        if (with_pid_file) pid_file("alpha", std::to_string(wrapper.pid()));
        ASSERT_TRUE(process_runs(wrapper.child()));
        // The Self's listener leaves by itself once its perch is down.
        const auto before = registry_address("alpha", rookery_dir());
        BackgroundProcess listener = BackgroundProcess::rook({"poll", "alpha", "listen", "--live"});
        ASSERT_TRUE(wait_until([&] {
            auto now = registry_address("alpha", rookery_dir());
            return now && now != before;
        })) << listener.stderr_text();

        auto r = rook({"live", "stop", "alpha"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out,
                  "Stopped alpha (psyche wrapper " + std::to_string(wrapper.pid()) + " ended)\n");
        EXPECT_TRUE(wrapper.wait_exit());
        EXPECT_TRUE(wait_until([&] { return !process_runs(wrapper.child()); }));
        EXPECT_FALSE(ready("alpha"));
        EXPECT_FALSE(ready("alpha-psyche"));
        EXPECT_TRUE(fs::exists(info_file("alpha")));
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));
        EXPECT_TRUE(listener.wait_exit().has_value());
        EXPECT_EQ(rook({"live", "list", "--all"}).out, "OFFLINE:alpha\n");
    }
}

// A pid file naming an ended process, an unrelated program, or the wrapper
// of another Self ends nothing through that pid.
TEST_F(LiveStop, APidFileNamingSomethingElseEndsNothing) {
    BackgroundProcess sleeper("/bin/sh", {"-c", "exec sleep 60"}, {});
    plant_perch("beta-psyche", perch_record("beta-psyche", "\"BUSY\"", "psyche"), true);
    FakeWrapper betas("beta", "rook");
    for (const std::string& pid :
         {std::to_string(gone_pid()), std::to_string(sleeper.pid()), std::to_string(betas.pid())}) {
        live_agent("alpha");
        pid_file("alpha", pid);
        auto r = rook({"live", "stop", "alpha"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "Stopped alpha: took its perches down (no psyche wrapper was running)\n");
        EXPECT_FALSE(ready("alpha"));
        EXPECT_FALSE(ready("alpha-psyche"));
        EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));
    }
    // Stopped again, it says it was not running.
    auto again = rook({"live", "stop", "alpha"});
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out,
              "alpha was not running: no psyche wrapper, and its perches were already "
              "down\n");
    EXPECT_TRUE(sleeper.running());
    EXPECT_TRUE(betas.running());
    EXPECT_TRUE(ready("beta-psyche"));
}

TEST_F(LiveStop, RefusalsAndEveryLiveAgent) {
    live_agent("alpha");
    live_agent("beta");
    plant_perch("plain", perch_record("plain", this_pid(), "listener"), true);
    FakeWrapper wrapper("alpha", "rook");
    pid_file("alpha", std::to_string(wrapper.pid()));

    struct Case {
        std::vector<std::string> args;
        int code;
    };
    for (const Case& c : std::vector<Case>{{{"live", "stop", "alpha", "--all"}, 2},
                                           {{"live", "stop", "../alpha"}, 1},
                                           {{"live", "stop", "ghost"}, 1},
                                           {{"live", "stop"}, 1}}) {
        auto r = rook(c.args);
        EXPECT_EQ(r.exit_code, c.code) << testing::PrintToString(c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err, "");
    }
    EXPECT_TRUE(wrapper.running());
    EXPECT_TRUE(ready("alpha") && ready("beta"));

    auto all = rook({"live", "stop", "--all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_EQ(all.out, "Stopped alpha (psyche wrapper " + std::to_string(wrapper.pid()) +
                           " ended)\nStopped beta: took its perches down (no psyche wrapper "
                           "was running)\n");
    EXPECT_TRUE(wrapper.wait_exit());
    EXPECT_FALSE(ready("alpha") || ready("beta") || ready("alpha-psyche") || ready("beta-psyche"));
    EXPECT_TRUE(ready("plain"));
}

}  // namespace
}  // namespace rook::test
