// Runs of the Psyche's assistant session against the fake assistant CLI (on
// PATH as `claude` and `qcz`): command lines, working directory,
// environment, standard input, what counts as a reply, the fresh start,
// marker routing and the pulse recovery.
#include "live/wrapper/runs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "common/home/paths.h"
#include "common/home/wrapper_state.h"
#include "common/records/id_validate.h"
#include "common/spool/spool.h"
#include "common/tracked/fixture.h"
#include "common/tracked/sessions.h"
#include "platform/proc_file.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::wrapper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kRunsSession = "0b9a6c1e-2f3d-4a5b-8c7d-9e0f1a2b3c4d";

class RunsTest : public test::TrackedTest {
  protected:
    RunsTest()
        : path_env_("PATH", (bin_.path().string() + ":" + std::getenv("PATH"))),
          calls_env_("FAKE_ASSISTANT_CALLS", (work_.path() / "calls.jsonl").string()),
          script_env_("FAKE_ASSISTANT_SCRIPT", (work_.path() / "script.json").string()),
          sessions_env_("FAKE_ASSISTANT_SESSIONS", (work_.path() / "sessions").string()),
          root_env_("FAKE_ASSISTANT_AS_ROOT", std::nullopt),
          rook_session_env_("ROOK_SESSION_ID", "11111111-1111-4111-8111-111111111111") {
        for (const char* name : {"claude", "qcz"}) {
            fs::create_symlink(test::helper_path("fake_assistant"), bin_.path() / name);
        }
        fs::create_directories(work_.path() / "sessions");
        state_.self_id = "alice";
        state_.psyche_id = "alice-psyche";
        state_.gen = 3;
        state_.log_path = work_.path() / "wrapper.log";
    }

    void script(const json& s) { test::write_file(work_.path() / "script.json", s.dump()); }
    // A session the fake host knows, as if started earlier.
    void known_session(const std::string& id) {
        test::write_file(work_.path() / "sessions" / id, "");
        state_.session_uuid = id;
    }
    std::vector<json> calls() const {
        std::vector<json> out;
        for (const auto& line : test::complete_lines(work_.path() / "calls.jsonl"))
            out.push_back(json::parse(line));
        return out;
    }
    std::string log_text() const {
        return fs::exists(state_.log_path) ? test::read_file(state_.log_path) : "";
    }
    std::vector<SessionEntry> session_rows() const {
        const auto p = agent_dir("alice") / "sessions.log";
        return fs::exists(p) ? parse_session_lines(test::read_file(p)) : std::vector<SessionEntry>{};
    }
    std::vector<SpoolRow> spooled(const std::string& perch) const {
        auto rows = peek_all(perch, rookery_dir());
        return rows ? rows.value() : std::vector<SpoolRow>{};
    }

    test::TempDir bin_;
    test::TempDir work_;
    test::ScopedEnv path_env_;
    test::ScopedEnv calls_env_;
    test::ScopedEnv script_env_;
    test::ScopedEnv sessions_env_;
    test::ScopedEnv root_env_;
    test::ScopedEnv rook_session_env_;
    WrapperState state_;
};

TEST_F(RunsTest, ResumedRunHasTheExactCommandLineInputAndPlace) {
    known_session(kRunsSession);
    script({{"resume", {{{"text", "[[REPLY]]hi[[/REPLY]]"}}}}});
    const std::string message = "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n";

    RunOutcome outcome = resume_session_with_exit(state_, message);
    EXPECT_EQ(outcome.exit_code, 0);
    ASSERT_TRUE(outcome.reply.has_value());
    EXPECT_EQ(*outcome.reply, "[[REPLY]]hi[[/REPLY]]");

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 1u);
    const json& call = recorded[0];
    EXPECT_EQ(call["program"], "claude");
    EXPECT_EQ(call["args"],
              json({"-p", "--resume", kRunsSession, "--model", "sonnet", "--fallback-model", "opus",
                    "--effort", "medium", "--dangerously-skip-permissions",
                    "--disable-slash-commands", "--tools", "Read,Edit,Write"}));
    EXPECT_EQ(fs::canonical(call["cwd"].get<std::string>()), fs::canonical(tracked_root()));
    EXPECT_FALSE(call["env"].contains("ROOK_SESSION_ID"));
    const std::string input = call["stdin"];
    ASSERT_EQ(input.rfind("[Current time: ", 0), 0u) << input;
    const auto close = input.find("]\n");
    ASSERT_NE(close, std::string::npos);
    EXPECT_EQ(input.substr(close + 2), message);  // no reminders: no passive block

    const auto rows = session_rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, kRunsSession);
    EXPECT_EQ(rows[0].trigger, "pulse");
    const std::string log = log_text();
    // The preview: 40 characters of the first line, then the whole (short) text.
    EXPECT_NE(log.find("[MSG] from=<EVENT type=\"msg\" from=\"bob\">hello</EVEN: \"<EVENT type=\"msg\" "
                       "from=\"bob\">hello</EVENT>\"\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[PSYCHE] resume (exit=0):\n>>>  [[REPLY]]hi[[/REPLY]]\n"),
              std::string::npos);
}

TEST_F(RunsTest, InputEndsWithTheOutstandingReminders) {
    known_session(kRunsSession);
    script({{"*", {{{"text", "noted"}}}}});
    test::write_file(pulse_file("alice"),
                     "[{\"epoch\":9999999999,\"message\":\"ship it\"}]");
    ASSERT_TRUE(resume_session_checked(state_, "PULSE_TRIGGER\n").has_value());
    const std::string input = calls().at(0)["stdin"];
    const std::string block = "PULSE_TRIGGER\n\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n"
                              "  epoch 9999999999: \"ship it\"\nFile path: " +
                              pulse_file("alice").string() + "\n[/PASSIVE_CONTEXT]\n";
    ASSERT_GE(input.size(), block.size());
    EXPECT_EQ(input.substr(input.size() - block.size()), block);
}

// Only a run that exited 0 gives a reply; the host prints a failed model
// request as text on standard output with exit code 1.
TEST_F(RunsTest, OutputIsAReplyOnlyOnExitZero) {
    struct Case {
        const char* name;
        json answer;
        std::optional<std::string> reply;
        int exit_code;
    };
    const std::vector<Case> cases = {
        {"plain answer", {{"text", "fine"}}, "fine", 0},
        {"blank answer is the empty reply", {{"raw", "\n"}}, "", 0},
        {"JSON result", {{"json", {{"type", "result"}, {"result", "from json"}}}}, "from json", 0},
        {"API error on stdout with exit 1",
         {{"text", "API Error: 500 {\"type\":\"error\"}"}, {"exit", 1}}, std::nullopt, 1},
        {"nothing printed", {{"exit", 0}}, std::nullopt, 0},
        {"stderr only, exit 2", {{"stderr", "boom\n"}, {"exit", 2}}, std::nullopt, 2},
    };
    known_session(kRunsSession);
    for (const auto& c : cases) {
        script(json::array({c.answer}));
        for (const auto& e : fs::directory_iterator(work_.path())) {
            if (e.path().filename().string().rfind("script.json.pos", 0) == 0) fs::remove(e.path());
        }
        fs::remove(agent_dir("alice") / "sessions.log");
        RunOutcome outcome = resume_session_with_exit(state_, "PULSE_TRIGGER\n");
        EXPECT_EQ(outcome.reply, c.reply) << c.name;
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.name;
        EXPECT_EQ(session_rows().size(), c.reply ? 1u : 0u) << c.name;
    }
    EXPECT_NE(log_text().find("[PSYCHE] resume (exit=1) failed, no reply:\n>>>  API Error: 500"),
              std::string::npos);
    EXPECT_NE(log_text().find("[PSYCHE] resume stderr:\n>>>  boom\n"), std::string::npos);
}

// A tool that answers before it reads its input, with more than a pipe
// holds in both directions: the input must be fed while the output drains.
TEST_F(RunsTest, LargeInputAndAnswerDoNotDeadlock) {
    known_session(kRunsSession);
    const std::string big_answer(1 << 20, 'a');
    script(json::array({{{"raw", big_answer}, {"answer_first", true}}}));
    const std::string big_message(1 << 20, 'm');
    RunOutcome outcome = resume_session_with_exit(state_, big_message);
    ASSERT_TRUE(outcome.reply.has_value());
    EXPECT_EQ(outcome.reply->size(), big_answer.size());
    const std::string input = calls().at(0)["stdin"];
    EXPECT_NE(input.find(big_message), std::string::npos);
}

TEST_F(RunsTest, MissingToolGivesNoReplyAndTheFinalRunStillCloses) {
    known_session(kRunsSession);
    state_.cli_binary = "no-such-assistant-tool";
    RunOutcome outcome = resume_session_with_exit(state_, "PULSE_TRIGGER\n");
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_EQ(outcome.exit_code, -1);
    EXPECT_TRUE(final_session(state_, "<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"));
    EXPECT_EQ(final_session_with_exit(state_, "x"), -1);
    const std::string log = log_text();
    EXPECT_NE(log.find("INIT_SIGNOFF detected, firing final context save"), std::string::npos);
    EXPECT_NE(log.find("] Final psyche invocation complete, wrapper exiting\n"), std::string::npos);
}

TEST_F(RunsTest, FinalRunGivesItsExitCodeAndWritesNoRow) {
    known_session(kRunsSession);
    script(json::array({{{"text", "saved [[NOTIFY]]x[[/NOTIFY]]"}}, {{"text", "API Error: 529"}, {"exit", 1}}}));
    EXPECT_EQ(final_session_with_exit(state_, "signoff"), 0);
    EXPECT_EQ(final_session_with_exit(state_, "signoff"), 1);
    EXPECT_TRUE(session_rows().empty());
    EXPECT_TRUE(spooled("alice").empty());  // the final reply is only logged
    EXPECT_NE(log_text().find("[PSYCHE] final (exit=0):\n>>>  saved"), std::string::npos);
}

TEST_F(RunsTest, FreshStartPublishesANewIdBeforeItRuns) {
    script({{"init", {{{"text", "ready"}, {"capture", wrapper_state_path("alice-psyche").string()}}}}});
    ASSERT_TRUE(init_session(state_));
    const std::string first = state_.session_uuid;
    EXPECT_TRUE(is_uuid_shape(first));
    ASSERT_TRUE(init_session(state_));  // a second start needs, and gets, a new id
    EXPECT_NE(state_.session_uuid, first);

    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    const auto& call = recorded[0];
    EXPECT_EQ(call["args"], json({"-p", "--session-id", first, "--model", "sonnet",
                                  "--fallback-model", "opus", "--effort", "medium",
                                  "--dangerously-skip-permissions", "--disable-slash-commands",
                                  "--tools", "Read,Edit,Write"}));
    // psyche.md, shared by every Psyche, then whom this one serves.
    EXPECT_EQ(call["stdin"], std::string(default_psyche_md()) + psyche_identity_block(state_.self_id));
    EXPECT_EQ(test::read_file(tracked_root() / "psyche.md"), std::string(default_psyche_md()));
    EXPECT_FALSE(fs::exists(agent_dir("psyche")));  // never taken for an old agent file
    ASSERT_TRUE(call["captured"].is_string()) << "wrapper-state.json missing during the run";
    auto published = wrapper_state::parse(call["captured"].get<std::string>());
    ASSERT_TRUE(published.has_value());
    EXPECT_EQ(published->session_uuid, first);
    EXPECT_EQ(published->gen, 3u);
    EXPECT_EQ(read_wrapper_state("alice-psyche")->session_uuid, state_.session_uuid);
    EXPECT_TRUE(session_rows().empty());  // a cold start's boot row is live start's

    // The session the start opened is the one later runs resume.
    script({{"init", {{{"text", "ready"}}}}, {"resume", {{{"text", "on it"}}}}});
    EXPECT_EQ(resume_session_checked(state_, "PULSE_TRIGGER\n"), "on it");
}

TEST_F(RunsTest, PsycheMdInTheTrackedRootIsWhatTheStartReads) {
    test::write_file(tracked_root() / "psyche.md", "custom instructions\n");
    script(json::array({{{"text", "ok"}}}));
    ASSERT_TRUE(init_session(state_));
    const std::string input = calls().at(0)["stdin"];
    EXPECT_EQ(input, "custom instructions\n" + psyche_identity_block(state_.self_id));
    EXPECT_NE(input.find("\n[PSYCHE_IDENTITY]\nYou are " + state_.self_id + "-psyche, the Psyche of "
                         "the live agent " + state_.self_id + " (your Self).\nYour folder is agents/" +
                         state_.self_id + "/ in your working directory"),
              std::string::npos)
        << input;
}

TEST_F(RunsTest, MarkersRouteToSenderAndSelf) {
    struct Case {
        const char* name;
        std::string message;
        std::string reply;
        std::map<std::string, std::vector<std::string>> expected;  // perch -> bodies
    };
    const std::vector<Case> cases = {
        {"reply to the sender, notice to the Self",
         "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n",
         "[[REPLY]]hi[[/REPLY]] [[NOTIFY]]n[[/NOTIFY]]",
         {{"bob", {"hi"}}, {"alice", {"n"}}}},
        {"a pulse has no sender: the reply goes to the Self", "PULSE_TRIGGER\n",
         "[[REPLY]]r[[/REPLY]]", {{"alice", {"r"}}}},
        {"a reply to the Psyche itself goes to the Self",
         "<EVENT type=\"echo_commune\" from=\"alice-psyche\">brief</EVENT>\n",
         "[[REPLY]]back[[/REPLY]]", {{"alice", {"back"}}}},
        {"an unescaped sender that is no perch id is refused", "<EVENT type=\"msg\" from=\"c&amp;d\">x</EVENT>",
         "[[REPLY]]y[[/REPLY]]", {}},
        {"a sender naming a path is refused", "<EVENT type=\"msg\" from=\"../evil\">x</EVENT>",
         "[[REPLY]]y[[/REPLY]]", {}},
        {"unknown marker types send nothing", "<EVENT type=\"msg\" from=\"bob\">x</EVENT>",
         "[[SHOUT]]loud[[/SHOUT]]", {}},
    };
    for (const auto& c : cases) {
        for (const char* perch : {"alice", "bob"}) (void)drain_all(perch, rookery_dir());
        route_markers(state_, c.message, c.reply);
        for (const char* perch : {"alice", "bob"}) {
            std::vector<std::string> bodies;
            for (const auto& row : spooled(perch)) {
                EXPECT_EQ(row.from_id, "alice-psyche") << c.name;
                bodies.push_back(row.body);
            }
            auto it = c.expected.find(perch);
            EXPECT_EQ(bodies, it == c.expected.end() ? std::vector<std::string>{} : it->second)
                << c.name << " / " << perch;
        }
    }
    const std::string log = log_text();
    EXPECT_NE(log.find("[MARKER] REPLY to bob: 2 chars"), std::string::npos);
    EXPECT_NE(log.find("[MARKER] NOTIFY to alice: 1 chars"), std::string::npos);
    EXPECT_NE(log.find("[MARKER] REPLY refused: REPLY target: "), std::string::npos);
    EXPECT_NE(log.find("[MARKER] unknown marker type: SHOUT"), std::string::npos);
}

TEST_F(RunsTest, PulseRecoveryTierOneRestartsWithTheSameTool) {
    known_session(kRunsSession);
    script({{"init", {{{"text", "booted"}}}},
            {"claude:resume", {{{"text", "[[NOTIFY]]back[[/NOTIFY]]"}}}}});
    handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");
    EXPECT_EQ(state_.cli_binary, "claude");
    const auto recorded = calls();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0]["kind"], "init");
    EXPECT_EQ(recorded[1]["args"][2], state_.session_uuid);
    EXPECT_NE(state_.session_uuid, kRunsSession);
    // The fresh session gets the boot bookkeeping, and its reply is routed.
    bool boot = false;
    for (const auto& row : session_rows()) boot = boot || (row.trigger == "boot" && row.session_uuid == state_.session_uuid);
    EXPECT_TRUE(boot);
    ASSERT_EQ(spooled("alice").size(), 1u);
    EXPECT_EQ(spooled("alice")[0].body, "back");
}

TEST_F(RunsTest, PulseRecoveryTierTwoSwitchesToTheOtherTool) {
    known_session(kRunsSession);
    script({{"init", {{{"text", "booted"}}}},
            {"claude:resume", {{{"text", "API Error: 500 Internal"}, {"exit", 1}}}},
            {"qcz:resume", {{{"text", "alive"}}}}});
    handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n");
    EXPECT_EQ(state_.cli_binary, "qcz");
    std::vector<std::string> seen;
    for (const auto& call : calls()) seen.push_back(call["program"].get<std::string>() + ":" + call["kind"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"claude:init", "claude:resume", "qcz:init", "qcz:resume"}));

    // Every later run of this wrapper starts the other tool, the final one too.
    EXPECT_EQ(resume_session_checked(state_, "PULSE_TRIGGER\n"), "alive");
    (void)final_session(state_, "bye");
    const auto after = calls();
    EXPECT_EQ(after[after.size() - 2]["program"], "qcz");
    EXPECT_EQ(after.back()["program"], "qcz");
}

// A recovery during an outage: each tier's fresh start fails, so nothing is
// resumed and neither the session nor the published state changes.
TEST_F(RunsTest, PulseRecoveryThatFailsKeepsTheToolAndTheSession) {
    known_session(kRunsSession);
    ASSERT_TRUE(
        write_wrapper_state("alice-psyche", WrapperHandoffState{kRunsSession, 3, 1700000000}));
    script({{"*", {{{"text", "API Error: 529 Overloaded"}, {"exit", 1}}}}});
    EXPECT_FALSE(handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n"));
    EXPECT_EQ(state_.cli_binary, "claude");
    EXPECT_EQ(state_.session_uuid, kRunsSession);
    EXPECT_EQ(read_wrapper_state("alice-psyche")->session_uuid, kRunsSession);
    std::vector<std::string> seen;
    for (const auto& call : calls()) seen.push_back(call["program"].get<std::string>() + ":" + call["kind"].get<std::string>());
    EXPECT_EQ(seen, (std::vector<std::string>{"claude:init", "qcz:init"}));
    EXPECT_TRUE(spooled("alice").empty());
    EXPECT_NE(log_text().find("PULSE recovery: every tier failed"), std::string::npos);

    // A tier whose program is not installed is skipped.
    fs::remove(bin_.path() / "qcz");
    script({{"claude:init", {{{"text", "API Error: 529 Overloaded"}, {"exit", 1}}}}});
    EXPECT_FALSE(handle_pulse_trigger_recovery(state_, "PULSE_TRIGGER\n"));
    EXPECT_NE(log_text().find("PULSE recovery tier 2: qcz is not on PATH; skipped"), std::string::npos);
    EXPECT_EQ(calls().size(), 3u);
    EXPECT_EQ(state_.session_uuid, kRunsSession);
}

// A cold start publishes its id before the run (live start looks for it);
// when the start fails it keeps the id only if the host opened that session.
TEST_F(RunsTest, FailedColdStartPublishesOnlyASessionTheHostOpened) {
    script({{"init", {{{"text", "API Error: 500 Internal"}, {"exit", 1}}}}});
    EXPECT_FALSE(init_session(state_));
    ASSERT_FALSE(state_.session_uuid.empty());
    EXPECT_TRUE(fs::exists(work_.path() / "sessions" / state_.session_uuid));
    EXPECT_EQ(read_wrapper_state("alice-psyche")->session_uuid, state_.session_uuid);

    // A replacement that fails changes nothing.
    const std::string kept = state_.session_uuid;
    EXPECT_FALSE(init_session(state_));
    EXPECT_EQ(state_.session_uuid, kept);
    EXPECT_EQ(read_wrapper_state("alice-psyche")->session_uuid, kept);

    // A cold start whose tool cannot run withdraws the id it published.
    state_.session_uuid.clear();
    state_.cli_binary = "no-such-assistant-tool";
    EXPECT_FALSE(init_session(state_));
    EXPECT_TRUE(state_.session_uuid.empty());
    EXPECT_FALSE(read_wrapper_state("alice-psyche").has_value());
}

// Processes other than this one whose environment names `script` as the
// fake host's script: for this test's script, the fake host it started and
// that host's own children, and nothing else on the machine. A zombie shows
// no environment.
std::vector<pid_t> processes_with_script(const std::string& script) {
    std::vector<pid_t> found;
    platform::for_each_proc_pid([&](pid_t pid) {
        if (pid == ::getpid()) return true;
        const auto env = platform::read_process_environ(static_cast<std::uint64_t>(pid));
        if (env && platform::environ_value(*env, "FAKE_ASSISTANT_SCRIPT") == script) {
            found.push_back(pid);
        }
        return true;
    });
    return found;
}

// A run that hangs is ended at its limit with everything it started. On a
// loaded machine the fake host may be ended before it wrote the pids of
// itself and its child, or before it started that child: what holds either
// way is that nothing started for the run still runs.
TEST_F(RunsTest, HungRunIsEndedWithItsProcessGroup) {
    test::ScopedEnv retries("CLAUDE_CODE_MAX_RETRIES", std::nullopt);
    known_session(kRunsSession);
    const fs::path pids = work_.path() / "pids";
    script(json::array({{{"hang", true}, {"pids_file", pids.string()}}}));
    std::optional<test::ScopedEnv> limit(std::in_place, "ROOK_ASSISTANT_RUN_LIMIT_SECS", "1");
    RunOutcome outcome = resume_session_with_exit(state_, "<EVENT type=\"msg\" from=\"bob\">x</EVENT>");
    limit.reset();
    EXPECT_TRUE(outcome.timed_out);
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_NE(outcome.exit_code, 0);
    const std::string script_path = (work_.path() / "script.json").string();
    EXPECT_TRUE(test::wait_until([&] { return processes_with_script(script_path).empty(); }));
    if (fs::exists(pids) && !test::read_file(pids).empty()) {
        std::istringstream in(test::read_file(pids));
        pid_t tool = 0, helper = 0;
        in >> tool >> helper;
        ASSERT_GT(tool, 1);
        ASSERT_GT(helper, 1);
        EXPECT_TRUE(test::wait_until([&] { return ::kill(helper, 0) != 0; }));
    }
    EXPECT_NE(log_text().find("[PSYCHE] resume run passed its time limit of 1 s; its process group was ended"),
              std::string::npos);

    // The host's own retries are bounded too, unless the user set them (seen
    // on a run that answers, which always lives to record its call).
    script(json::array({{{"text", "ok"}}}));
    resume_session_with_exit(state_, "x");
    ASSERT_FALSE(calls().empty());
    EXPECT_EQ(calls().back()["env"].value("CLAUDE_CODE_MAX_RETRIES", ""), "2");
}

// The fake host behaves as the real one where the wrapper depends on it.
TEST_F(RunsTest, FakeHostRefusesWhatTheRealHostRefuses) {
    script(json::array({{{"text", "ok"}}}));
    state_.session_uuid = kRunsSession;  // never started
    EXPECT_EQ(resume_session_with_exit(state_, "x").exit_code, 1);
    EXPECT_NE(log_text().find("No conversation found with session ID: " + kRunsSession),
              std::string::npos);

    test::ScopedEnv as_root("FAKE_ASSISTANT_AS_ROOT", "1");
    known_session(kRunsSession);
    RunOutcome outcome = resume_session_with_exit(state_, "x");
    EXPECT_FALSE(outcome.reply.has_value());
    EXPECT_NE(log_text().find("cannot be used with root/sudo privileges"), std::string::npos);
}

}  // namespace
}  // namespace rook::wrapper
