// The psyche wrapper as a real process: `rook _psyche-wrapper` with the fake
// assistant on PATH (as `claude` and `qcz`), a real Psyche perch, real inner
// polls and real sends, each test in its own home tree.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/home/wrapper_state.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/tracked/sessions.h"
#include "live/context/agent_files.h"
#include "live/context/pending_final_words.h"
#include "live/final_save.h"
#include "live/wrapper/head_of_line.h"
#include "live/wrapper/notices.h"
#include "live/wrapper/pending.h"
#include "messaging/event_chunks.h"
#include "messaging/handed_over.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::wrapper {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::milliseconds;

const std::string kSelfSession = "aaaaaaaa-1111-2222-3333-444444444444";

class WrapperProcess : public test::TempHomeTest {
  protected:
    WrapperProcess() {
        fs::create_directories(bin());
        fs::create_directories(sessions());
        fs::create_directories(project() / ".claude");
        fs::create_directories(config());
        for (const char* name : {"claude", "qcz"}) {
            fs::create_symlink(test::helper_path("fake_assistant"), bin() / name);
        }
        const char* path = std::getenv("PATH");
        env_["PATH"] = bin().string() + ":" + (path ? path : "/usr/bin:/bin");
        env_["FAKE_ASSISTANT_CALLS"] = calls_file().string();
        env_["FAKE_ASSISTANT_SESSIONS"] = sessions().string();
        env_["FAKE_ASSISTANT_SCRIPT"] = script_file().string();
        env_["CLAUDE_CONFIG_DIR"] = config().string();
        env_["ROOK_SESSION_ID"] = kSelfSession;
        env_["TYX_WRAPPER_HANDOFF"] = std::nullopt;
        // Failed runs are retried at once in these tests; the outage of the
        // model API is this file.
        env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "100";
        env_["FAKE_ASSISTANT_OUTAGE"] = outage().string();
        env_["CLAUDE_CODE_MAX_RETRIES"] = std::nullopt;
        env_["ROOK_ASSISTANT_RUN_LIMIT_SECS"] = std::nullopt;
        script(json::array({{{"text", "ok"}}}));
        // The Self is up: its perch records this test process as its
        // assistant session, which outlives every wrapper of the test.
        self_perch(static_cast<std::uint32_t>(::getpid()));
    }

    void self_perch(std::uint32_t assistant_pid) {
        fs::create_directories(perch_dir("alice"));
        test::write_file(info_file("alice"),
                         InfoJson::create("alice", "listen", assistant_pid, kSelfSession,
                                          PerchState::Live, assistant_pid, project().string())
                             .to_json());
        test::write_file(ready_file("alice"), "");
    }

    void TearDown() override {
        if (HasFailure()) std::cerr << "wrapper log:\n" << log_text();
    }

    fs::path bin() const { return home() / "bin-fake"; }
    fs::path sessions() const { return home() / "fake-sessions"; }
    fs::path calls_file() const { return home() / "calls.jsonl"; }
    fs::path script_file() const { return home() / "script.json"; }
    fs::path project() const { return home() / "proj"; }
    fs::path config() const { return home() / "claude-config"; }
    fs::path log_file() const { return psyche_wrapper_log_file("alice"); }
    fs::path outage() const { return home() / "api-outage"; }
    std::size_t failed_runs() const {
        std::size_t n = 0;
        for (auto& c : calls())
            if (c.value("outage", false)) ++n;
        return n;
    }
    std::string pending_text() const {
        const fs::path p = pending_messages_path("alice-psyche");
        return fs::exists(p) ? test::read_file(p) : "";
    }

    void script(const json& answers) { test::write_file(script_file(), answers.dump()); }

    test::RunOptions opts() const {
        test::RunOptions o;
        o.env = env_;
        o.cwd = project();
        return o;
    }
    test::BackgroundProcess::Options bg_opts() const {
        test::BackgroundProcess::Options o;
        o.env = env_;
        o.cwd = project();
        return o;
    }

    // The Psyche's perch, set up the way its starter does.
    void setup_psyche() {
        auto r = test::run_rook(
            {"poll", "alice-psyche", "--setup", "--psyche", "--once", "--pulse-interval", "1"},
            opts());
        ASSERT_EQ(r.exit_code, 0) << r.err;
        ASSERT_TRUE(fs::exists(ready_file("alice-psyche")));
    }

    test::BackgroundProcess start_wrapper(const std::string& period = "1",
                                          const fs::path& program = test::rook_binary()) {
        return test::BackgroundProcess(
            program, {"_psyche-wrapper", "alice", period, "1", "alice-psyche-1-14-30"}, bg_opts());
    }

    void send(const std::string& to, const std::string& from, const std::string& body) {
        test::RunOptions o = opts();
        o.stdin_text = body;
        auto r = test::run_rook({"send", to, from}, o);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Sends, then waits until the Psyche's poll has taken the message in.
    // A message sent while a poll starts may land in the spool after the
    // poll's first read of it and wait there for the next one, behind a
    // message sent later: a test that needs one message ahead of another
    // sends the first this way.
    void send_taken(const std::string& to, const std::string& from, const std::string& body) {
        send(to, from, body);
        ASSERT_TRUE(test::wait_until(
            [&] {
                auto rows = peek_all(to, rookery_dir());
                if (!rows) return false;
                for (const auto& r : rows.value())
                    if (r.from_id == from && r.body == body) return false;
                return true;
            },
            std::chrono::seconds(120)))
            << from << "'s message was never taken in";
    }

    std::vector<json> calls() const {
        std::vector<json> out;
        for (const auto& line : test::complete_lines(calls_file())) out.push_back(json::parse(line));
        return out;
    }
    std::vector<json> calls_of(const std::string& kind) const {
        std::vector<json> out;
        for (auto& c : calls())
            if (c["kind"] == kind) out.push_back(c);
        return out;
    }
    std::string log_text() const { return test::read_file(log_file()); }
    bool log_has(const std::string& needle) const {
        return log_text().find(needle) != std::string::npos;
    }
    bool wait_log(const std::string& needle) {
        return test::wait_until([&] { return log_has(needle); });
    }
    // Waits until a resumed run's input holds `text`.
    bool wait_resumed(const std::string& text) {
        return test::wait_until([&] {
            for (auto& c : calls_of("resume"))
                if (c["stdin"].get<std::string>().find(text) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<std::string> spool_bodies(const std::string& perch, const std::string& from) {
        std::vector<std::string> out;
        auto rows = peek_all(perch, rookery_dir());
        if (!rows) return out;
        for (auto& r : rows.value())
            if (r.from_id == from) out.push_back(r.body);
        return out;
    }

    // Takes the Psyche's perch down and waits for the wrapper to end: the
    // current inner poll may run out its whole period first.
    std::optional<int> end_by_ready(test::BackgroundProcess& wrapper) {
        fs::remove(ready_file("alice-psyche"));
        return wrapper.wait_exit(milliseconds(60000));
    }

    std::map<std::string, std::optional<std::string>> env_;
    // The tracked store's git runs (the sessions-log seal of a fresh start
    // has a 500 ms limit) get time enough on a loaded machine, here and in
    // every wrapper the test starts; a seal that times out is ignored by
    // design and would leave the old session's rows in the log.
    test::ScopedEnv git_scale_{"ROOK_GIT_TIMEOUT_SCALE", "20"};
};

std::vector<std::string> expected_resume_args(const std::string& session) {
    return {"-p",
            "--resume",
            session,
            "--model",
            "sonnet",
            "--fallback-model",
            "opus",
            "--effort",
            "medium",
            "--dangerously-skip-permissions",
            "--disable-slash-commands",
            "--tools",
            "Read,Edit,Write"};
}

TEST_F(WrapperProcess, RefusesABadSelfIdOrAZeroPeriod) {
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const Case cases[] = {
        {{"_psyche-wrapper", "../etc", "5", "1", "n"}, "invalid agent_id"},
        {{"_psyche-wrapper", "alice", "0", "1", "n"}, "PERIOD"},
    };
    for (const Case& c : cases) {
        auto r = test::run_rook(c.args, opts());
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_TRUE(calls().empty());
}

TEST_F(WrapperProcess, MessagesRepliesNotifiesAndSignoff) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]hi[[/REPLY]] [[NOTIFY]]n[[/NOTIFY]]"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    EXPECT_NE(log_text().find(
                  "] wrapper started gen=1 session=alice-psyche-1-14-30 handoff_hydrated=false\n"),
              std::string::npos);
    auto inits = calls_of("init");
    ASSERT_EQ(inits.size(), 1u);
    auto published = read_wrapper_state("alice-psyche");
    ASSERT_TRUE(published);
    const std::string session = published->session_uuid;
    EXPECT_EQ(inits[0]["args"][2], session);

    const auto due = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count() +
                     3600;
    fs::create_directories(home() / "pulses");
    test::write_file(home() / "pulses" / "alice.json",
                     json::array({{{"epoch", due}, {"message", "stand-up"}}}).dump());

    send("alice-psyche", "bob", "hello");
    ASSERT_TRUE(test::wait_until([&] { return calls_of("resume").size() == 1; }));
    json run = calls_of("resume")[0];
    EXPECT_EQ(run["args"].get<std::vector<std::string>>(), expected_resume_args(session));
    EXPECT_EQ(fs::path(run["cwd"].get<std::string>()), fs::canonical(tracked_root()));
    EXPECT_FALSE(run["env"].contains("ROOK_SESSION_ID"));
    EXPECT_EQ(run["env"].value("ROOK_PSYCHE_RUN", ""), "1");
    const std::string input = run["stdin"];
    EXPECT_EQ(input.rfind("[Current time: ", 0), 0u) << input;
    const std::string block = "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch " +
                              std::to_string(due) + ": \"stand-up\"\nFile path: " +
                              (home() / "pulses" / "alice.json").string() +
                              "\n[/PASSIVE_CONTEXT]\n";
    EXPECT_EQ(input.substr(input.size() - std::min(input.size(), block.size())), block) << input;
    EXPECT_NE(input.find("]\n<EVENT type=\"msg\" from=\"bob\">hello</EVENT>"), std::string::npos)
        << input;

    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("alice", "alice-psyche").empty(); }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"hi"});
    EXPECT_EQ(spool_bodies("alice", "alice-psyche"), std::vector<std::string>{"n"});

    send("alice-psyche", "alice",
         "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
    auto code = wrapper.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(log_has("Final psyche invocation complete, wrapper exiting"));
    EXPECT_FALSE(fs::exists(ready_file("alice-psyche")));
    EXPECT_EQ(calls_of("resume").size(), 2u);  // no final run: no signoff  // the message and the final run
}

TEST_F(WrapperProcess, OneRunPerMessageInABurst) {
    setup_psyche();
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const int kBurst = 50;
    for (int i = 0; i < kBurst; ++i)
        send("alice-psyche", "bob", "burst-" + std::to_string(i) + ".");
    ASSERT_TRUE(test::wait_until([&] { return calls_of("resume").size() >= kBurst; },
                                 milliseconds(240000)));
    std::vector<int> seen(kBurst, 0);
    for (auto& c : calls_of("resume")) {
        const std::string in = c["stdin"];
        for (int i = 0; i < kBurst; ++i)
            if (in.find("burst-" + std::to_string(i) + ".") != std::string::npos) seen[i] += 1;
    }
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(seen[i], 1) << "message " << i;
    auto code = end_by_ready(wrapper);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    // Any other run is a pulse: on a loaded machine a whole quiet period
    // may pass between the last message and the stop.
    std::size_t message_runs = 0;
    for (auto& c : calls_of("resume")) {
        const std::string in = c["stdin"];
        if (in.find("burst-") != std::string::npos) {
            ++message_runs;
        } else {
            EXPECT_NE(in.find("PULSE_TRIGGER"), std::string::npos) << in;
        }
    }
    EXPECT_EQ(message_runs, static_cast<std::size_t>(kBurst));
}

TEST_F(WrapperProcess, ControlMessagesAndStaleSignoffs) {
    setup_psyche();
    // A signoff left from an earlier generation must not end this wrapper.
    ASSERT_TRUE(spool_message("alice-psyche", "alice",
                              "<EVENT type=\"init_signoff\" timestamp=\"old\">x</EVENT>",
                              rookery_dir()));
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("discarded 1 stale INIT_SIGNOFF(s) from spool for alice-psyche"));

    send("alice-psyche", "alice",
         "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 "
         "forward_to_self=true source=clear");
    ASSERT_TRUE(
        wait_log("[FIRE-EC] dispatching: prior_session=12345678-1234-1234-1234-123456789012 "
                 "forward_to_self=true source=clear"));
    EXPECT_TRUE(log_has("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message"));

    send("alice-psyche", "alice", "FIRE_ECHO_COMMUNE_NOW prior_session=nope forward_to_self=true");
    ASSERT_TRUE(test::wait_until([&] { return calls_of("resume").size() == 1; }));
    EXPECT_NE(calls_of("resume")[0]["stdin"].get<std::string>().find("prior_session=nope"),
              std::string::npos);
    EXPECT_TRUE(log_has("[FIRE-EC] payload parse failed"));
    EXPECT_TRUE(wrapper.running());
    ASSERT_TRUE(end_by_ready(wrapper));
}

TEST_F(WrapperProcess, DropFilesAreConsumedOnlyAfterASuccessfulRun) {
    setup_psyche();
    const fs::path commune = project() / ".claude" / "alice-commune.md";
    const fs::path signoff = project() / ".claude" / "alice-signoff.md";
    auto drop_event = [&](const std::string& kind, const fs::path& p) {
        return "<EVENT type=\"file_drop\" kind=\"" + kind + "\" path=\"" + p.string() +
               "\" from=\"alice\"></EVENT>";
    };
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume",
             json::array({{{"text", "API Error: 500 boom"}, {"exit", 1}}, {{"text", "noted"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));

    test::write_file(commune, "first line\nsecond <line>");
    send("alice-psyche", "alice", drop_event("commune", commune));
    ASSERT_TRUE(wait_log("[FILE-DROP] retained kind=commune"));
    // A failed run keeps the file, and the drop keeps the head of the line:
    // it is tried again after its back-off, as a message would be.
    ASSERT_TRUE(
        wait_log("[FILE-DROP] consumed kind=commune path=" + commune.string() + " (deleted)"));
    EXPECT_TRUE(log_has("[RETRY] commune drop failed (try 1/12: API Error: 500 boom)"));
    // An event for a file already consumed runs nothing.
    send("alice-psyche", "alice", drop_event("commune", commune));
    ASSERT_TRUE(
        wait_log("[FILE-DROP] dropped kind=commune path=" + commune.string() + " (file gone)"));
    EXPECT_FALSE(fs::exists(commune));
    auto runs = calls_of("resume");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[1]["stdin"].get<std::string>().find("<EVENT type=\"commune\" timestamp=\""),
              std::string::npos);
    EXPECT_NE(
        runs[1]["stdin"].get<std::string>().find(">first line<br>second &lt;line&gt;</EVENT>"),
        std::string::npos);

    // A path outside the Self's .claude is never read, run or deleted.
    fs::create_directories(home() / "elsewhere" / ".claude");
    const fs::path foreign = home() / "elsewhere" / ".claude" / "alice-commune.md";
    test::write_file(foreign, "not yours");
    send("alice-psyche", "alice", drop_event("commune", foreign));
    ASSERT_TRUE(wait_log("[FILE-DROP] refused kind=commune path=" + foreign.string()));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(calls_of("resume").size(), 2u);  // no final run: no signoff

    test::write_file(signoff, "goodbye");
    send("alice-psyche", "alice", drop_event("signoff", signoff));
    auto code = wrapper.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(log_has("file_drop signoff teardown — breaking inner-poll loop"));
    EXPECT_FALSE(fs::exists(signoff));
    EXPECT_NE(calls_of("resume").back()["stdin"].get<std::string>().find(
                  "Signoff initiated by Self<br><br>FINAL COMMUNE:<br>goodbye</EVENT>"),
              std::string::npos);
}

// A signoff drop's words are kept in the home tree before its final run, so
// the drop goes (no listener announces it again, no later wrapper takes it
// for a signoff) and a failed run loses nothing: the next download, from
// any directory, has them.
TEST_F(WrapperProcess, FailedFinalRunOfASignoffDropKeepsItsWords) {
    setup_psyche();
    const fs::path signoff = project() / ".claude" / "alice-signoff.md";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "API Error: 529 overloaded"}, {"exit", 1}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(signoff, "the last words");
    send("alice-psyche", "alice",
         "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + signoff.string() +
             "\" from=\"alice\"></EVENT>");
    auto code = wrapper.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(signoff));
    EXPECT_FALSE(log_has("[FILE-DROP] retained kind=signoff"));
    EXPECT_TRUE(log_has("file_drop signoff teardown — breaking inner-poll loop"));
    const auto kept = list_pending_final_words("alice");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_NE(test::read_file(kept[0].path).find("### Final commune\nthe last words\n"),
              std::string::npos);
    EXPECT_TRUE(log_has("[FINAL] final session failed (exit=1); final words kept in " +
                        kept[0].path.string()));

    test::RunOptions elsewhere = opts();
    elsewhere.cwd = home();
    auto download = test::run_rook({"live", "psyche-download", "alice"}, elsewhere);
    EXPECT_NE(download.out.find("## Pending Final Words (written "), std::string::npos)
        << download.out << download.err;
    EXPECT_NE(download.out.find("the last words"), std::string::npos);
    EXPECT_TRUE(list_pending_final_words("alice").empty());
}

TEST_F(WrapperProcess, QuietPeriodGivesAPulseRun) {
    setup_psyche();
    auto wrapper = start_wrapper("1");
    ASSERT_TRUE(wait_resumed("PULSE_TRIGGER"));
    auto code = end_by_ready(wrapper);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
}

TEST_F(WrapperProcess, HydratedOldSessionIsRefreshedAtOnce) {
    setup_psyche();
    const std::string old_session = "bbbbbbbb-1111-2222-3333-444444444444";
    test::write_file(sessions() / old_session, "");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    ASSERT_TRUE(
        write_wrapper_state("alice-psyche", WrapperHandoffState{old_session, 1, now - 90000}));
    // The old session's rows, to be sealed away by the refresh.
    ASSERT_TRUE(append_session_entry("alice", old_session, "pulse"));
    env_["TYX_WRAPPER_HANDOFF"] = "1";
    auto wrapper = start_wrapper("2");
    ASSERT_TRUE(wait_log("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
    ASSERT_TRUE(test::wait_until([&] { return calls_of("init").size() == 1; }));
    EXPECT_TRUE(log_has("handoff_hydrated=true"));
    EXPECT_TRUE(log_has("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
    ASSERT_TRUE(test::wait_until([&] {
        auto st = read_wrapper_state("alice-psyche");
        return st && st->session_uuid != old_session;
    }));
    const std::string fresh = read_wrapper_state("alice-psyche")->session_uuid;
    EXPECT_EQ(calls_of("init")[0]["args"][2], fresh);
    fs::path sessions_log = agent_worktree_path("alice") / "sessions.log";
    ASSERT_TRUE(test::wait_until(
        [&] { return test::read_file(sessions_log).find(fresh) != std::string::npos; }));
    std::string rows = test::read_file(sessions_log);
    EXPECT_NE(rows.find("\"boot\""), std::string::npos) << rows;
    EXPECT_EQ(rows.find(old_session), std::string::npos) << rows;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), '\n'), 1) << rows;
    ASSERT_TRUE(end_by_ready(wrapper));
    EXPECT_EQ(calls_of("init").size(), 1u);
}

TEST_F(WrapperProcess, ReadyFileRemovedEndsTheLoop) {
    setup_psyche();
    auto wrapper = start_wrapper("2");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(psyche_wrapper_pid_file("alice"), std::to_string(wrapper.pid()));
    auto code = end_by_ready(wrapper);
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alice")));
    struct stat st {};
    ASSERT_EQ(::stat(log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WrapperProcess, FailedPulseRunsRecoverOntoTheAlternativeTool) {
    setup_psyche();
    // Every claude run fails the way the host reports a failed model request;
    // qcz answers.
    script({{"claude:init", json::array({{{"text", "ok"}}})},
            {"claude:resume", json::array({{{"text", "API Error: 500 Internal server error"},
                                            {"exit", 1}}})},
            {"qcz", json::array({{{"text", "fine"}}})}});
    auto wrapper = start_wrapper("1");
    // Six failed pulses come first, each a poll run and a retry apart: on a
    // loaded machine that alone may take longer than the usual patience.
    ASSERT_TRUE(test::wait_until(
        [&] {
            for (auto& c : calls_of("resume"))
                if (c["program"] == "qcz") return true;
            return false;
        },
        std::chrono::seconds(120)));
    send("alice-psyche", "bob", "after recovery");
    ASSERT_TRUE(wait_resumed("after recovery"));
    ASSERT_TRUE(end_by_ready(wrapper));
    // Once qcz has taken over, every later run starts qcz.
    auto all = calls();
    std::size_t first_qcz = 0;
    while (first_qcz < all.size() && all[first_qcz]["program"] != "qcz") ++first_qcz;
    ASSERT_LT(first_qcz, all.size());
    EXPECT_EQ(all[first_qcz]["kind"], "init");
    for (std::size_t i = first_qcz; i < all.size(); ++i) EXPECT_EQ(all[i]["program"], "qcz") << i;
    EXPECT_TRUE(log_has("PULSE recovery tier 2 succeeded with qcz"));
}

TEST_F(WrapperProcess, DropAnnouncedByTheSelfListenerIsConsumed) {
    setup_psyche();
    test::BackgroundProcess::Options self_opts = bg_opts();
    auto self = test::BackgroundProcess::rook(
        {"poll", "alice", "--setup", "--live", "--session-id", kSelfSession}, self_opts);
    auto wrapper = start_wrapper("2");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const fs::path commune = project() / ".claude" / "alice-commune.md";
    test::write_file(commune, "what I did today");
    ASSERT_TRUE(wait_log("[FILE-DROP] consumed kind=commune"));
    EXPECT_FALSE(fs::exists(commune));
    bool envelope_seen = false;
    for (auto& c : calls_of("resume"))
        envelope_seen |= c["stdin"].get<std::string>().find(">what I did today</EVENT>") !=
                         std::string::npos;
    EXPECT_TRUE(envelope_seen);
    ASSERT_TRUE(end_by_ready(wrapper));
    self.stop();
}

TEST_F(WrapperProcess, KeptSignoffDropOfAnEarlierGenerationIsFoldedNotASignoff) {
    setup_psyche();
    // Kept in the project by an earlier generation whose final run failed.
    const fs::path signoff = project() / ".claude" / "alice-signoff.md";
    test::write_file(signoff, "words the last final run never saved\n");
    fs::last_write_time(signoff, fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto self = test::BackgroundProcess::rook(
        {"poll", "alice", "--setup", "--live", "--session-id", kSelfSession}, bg_opts());
    auto wrapper = start_wrapper("2");
    ASSERT_TRUE(wait_log("[FILE-DROP] stale kind=signoff path="));
    EXPECT_TRUE(wait_log("folded into the stored context"));
    // The new generation goes on serving.
    send("alice-psyche", "bob", "still there?");
    ASSERT_TRUE(wait_resumed("still there?"));
    EXPECT_TRUE(wrapper.running());
    EXPECT_FALSE(log_has("INIT_SIGNOFF detected"));
    EXPECT_FALSE(fs::exists(signoff));
    const std::string context = test::read_file(context_file_path("alice"));
    EXPECT_NE(context.find("## Pending Signoff (written "), std::string::npos) << context;
    EXPECT_NE(context.find("words the last final run never saved\n"), std::string::npos);
    ASSERT_TRUE(end_by_ready(wrapper));
    self.stop();
}

TEST_F(WrapperProcess, CommuneRewrittenDuringItsRunIsReadAgainNotDeleted) {
    setup_psyche();
    const fs::path gate = home() / "release-run";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "noted"}, {"wait_for", gate.string()}},
                                    {{"text", "noted again"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const fs::path commune = project() / ".claude" / "alice-commune.md";
    test::write_file(commune, "first draft");
    send("alice-psyche", "alice",
         "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + commune.string() +
             "\" from=\"alice\"></EVENT>");
    ASSERT_TRUE(test::wait_until([&] { return calls_of("resume").size() == 1; }));
    // The Self writes again while the Psyche reads the first text.
    test::write_file(commune, "second draft");
    test::write_file(gate, "");
    ASSERT_TRUE(
        wait_log("[FILE-DROP] consumed kind=commune path=" + commune.string() + " (deleted)"));
    EXPECT_TRUE(log_has("(rewritten during the run; reading the newer text)"));
    const auto runs = calls_of("resume");
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0]["stdin"].get<std::string>().find(">first draft</EVENT>"), std::string::npos);
    EXPECT_NE(runs[1]["stdin"].get<std::string>().find(">second draft</EVENT>"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(commune));
    ASSERT_TRUE(end_by_ready(wrapper));
}

TEST_F(WrapperProcess, SignoffWhileTheSessionAnswersReachesTheFinalRun) {
    setup_psyche();
    const fs::path gate = home() / "release-run";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "answered"}, {"wait_for", gate.string()}},
                                    {{"text", "saved"}}})}});
    env_["ROOK_TEST_ORPHAN_GRACE_SECS"] = "1";
    auto self = test::BackgroundProcess::rook(
        {"poll", "alice", "--setup", "--live", "--session-id", kSelfSession}, bg_opts());
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    send("alice-psyche", "bob", "a long question");
    ASSERT_TRUE(test::wait_until([&] { return calls_of("resume").size() == 1; }));

    // The Self signs off while the Psyche is still answering.
    auto signed_off =
        test::run_rook({"live", "signoff", "alice", "yes", "-m", "remember the plan"}, opts());
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    test::write_file(gate, "");

    auto code = wrapper.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const auto runs = calls_of("resume");
    ASSERT_EQ(runs.size(), 2u);
    const std::string final_input = runs[1]["stdin"];
    EXPECT_NE(final_input.find("FINAL COMMUNE:<br>remember the plan</EVENT>"), std::string::npos)
        << final_input;
    EXPECT_TRUE(log_has("init_signoff waiting in the spool of alice-psyche"));
    EXPECT_TRUE(log_has("signoff confirmed, breaking inner-poll loop"));
    EXPECT_FALSE(log_has("orphan confirmed"));
    EXPECT_FALSE(log_has("[ECHO-FIRE] orphan-path"));
    EXPECT_TRUE(list_pending_final_words("alice").empty());
    // Nothing is left for the next generation to discard.
    auto rows = peek_all("alice-psyche", rookery_dir());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows.value().empty());
    self.stop();
}

// Whether a notice reaches its sender's listener as one EVENT line.
bool fits_one_event_line(const std::string& to, const std::string& notice) {
    return event_lines_for(to, "alice-psyche", notice, false).size() == 1;
}

// A signoff while the head waits for its retry. The final run resumes the
// Psyche's session, where the host sends bob's failed turn again, and is
// given the messages still in line: its REPLY that names bob reaches him
// and answers his message, one that names nobody in line goes nowhere.
// Carol, whom it does not answer, is told once that her message waits for
// the agent's next start, and it stays in line for it: a next generation
// that ends again without answering it tells her nothing more. A commune
// drop waiting behind her is not listed as a message, nobody is told of
// it, and it stays in line (its file in place) for the next start.
TEST_F(WrapperProcess, SignoffAnswersItsLineAndTellsWhoStillWaits) {
    setup_psyche();
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "600000";
    const fs::path commune = project() / ".claude" / "alice-commune.md";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "saved [[REPLY]]@bob: final answer to {msg}[[/REPLY]] "
                                               "[[REPLY]]@mallory: nobody[[/REPLY]]"}}})}});
    const std::string signoff =
        "<EVENT type=\"init_signoff\" timestamp=\"2026-05-16T00:52:00-07:00\">Signoff initiated by "
        "Self</EVENT>";
    auto count_of = [&](const std::string& needle) {
        const std::string log = log_text();
        std::size_t n = 0;
        for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
        return n;
    };
    {
        auto wrapper = start_wrapper("30");
        ASSERT_TRUE(wait_log("poll iteration 1 starting"));
        const std::string session = read_wrapper_state("alice-psyche").value().session_uuid;
        test::write_file(outage(), "");
        send("alice-psyche", "bob", "q-bob");
        ASSERT_TRUE(wait_log("[RETRY] message failed (try 1/"));
        send("alice-psyche", "carol", "q-carol");
        ASSERT_TRUE(test::wait_until([&] { return pending_text().find("q-carol") != std::string::npos; }));
        // A commune drop waits in line too; it is no sender's message.
        test::write_file(commune, "notes");
        send("alice-psyche", "alice",
             "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + commune.string() +
                 "\" from=\"alice\"></EVENT>");
        ASSERT_TRUE(wait_log("[LINE] a commune drop waits in line behind 2 entries"));
        fs::remove(outage());
        send("alice-psyche", "alice", signoff);
        auto code = wrapper.wait_exit();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);

        const auto final_run = calls_of("resume").back();
        EXPECT_EQ(final_run["args"][2], session);
        const std::string input = final_run["stdin"];
        EXPECT_NE(input.find(signoff), std::string::npos) << input;
        const auto listed = input.find("[MESSAGES_IN_LINE]");
        ASSERT_NE(listed, std::string::npos) << input;
        EXPECT_LT(input.find(">q-bob</EVENT>", listed), input.find(">q-carol</EVENT>", listed)) << input;
        EXPECT_EQ(input.find("file_drop"), std::string::npos) << input;
        EXPECT_NE(final_run.value("carried", std::string()).find("q-bob"), std::string::npos);
    }
    // The drop stays in line, and its file where it is, for the next start;
    // nobody is told about it.
    EXPECT_TRUE(log_has("[LINE] a commune drop in line waits for the agent's next start: path=" +
                        commune.string()));
    EXPECT_TRUE(fs::exists(commune));
    EXPECT_TRUE(spool_bodies("alice", "alice-psyche").empty());
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"final answer to q-bob"});
    EXPECT_TRUE(spool_bodies("mallory", "alice-psyche").empty());
    EXPECT_TRUE(log_has("[MARKER] final REPLY names no sender whose message is in line; not sent"));
    const auto carol = spool_bodies("carol", "alice-psyche");
    ASSERT_EQ(carol.size(), 1u);
    EXPECT_EQ(carol[0],
              "Your message to alice-psyche (\u201Cq-carol\u201D) has no answer: the live session of alice "
              "ended before the Psyche answered it. It waits for the agent's next start (`rook reboot "
              "alice` or `rook live revive alice`); its answer then comes to you.");
    EXPECT_TRUE(fits_one_event_line("carol", carol[0]));
    auto kept = parse_pending_messages(pending_text());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->queue.size(), 2u);
    EXPECT_NE(kept->queue[0].message.find("q-carol"), std::string::npos);
    EXPECT_TRUE(kept->queue[0].told_next_start);
    EXPECT_TRUE(is_commune_drop_message(kept->queue[1].message));
    const std::string log = log_text();
    const auto confirmed = log.find("signoff confirmed, breaking inner-poll loop");
    ASSERT_NE(confirmed, std::string::npos);
    EXPECT_LT(confirmed, log.find("Final psyche invocation complete, wrapper exiting"));

    // The next generation fails carol's message and signs off again.
    setup_psyche();
    test::write_file(outage(), "");
    auto again = start_wrapper("30");
    ASSERT_TRUE(test::wait_until([&] { return count_of("[RETRY] message failed (try 1/") >= 2; }));
    send("alice-psyche", "alice", signoff);
    ASSERT_TRUE(again.wait_exit());
    EXPECT_EQ(spool_bodies("carol", "alice-psyche").size(), 1u);
    EXPECT_NE(pending_text().find("q-carol"), std::string::npos);
    EXPECT_TRUE(fs::exists(commune));
}

TEST_F(WrapperProcess, FailedFinalRunKeepsTheFinalWordsForTheNextGeneration) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "API Error: 529 overloaded"}, {"exit", 1}}})}});
    for (const bool downloaded_first : {false, true}) {
        SCOPED_TRACE(downloaded_first ? "downloaded before the start" : "started first");
        if (downloaded_first) {
            ASSERT_EQ(test::run_rook({"live", "stop", "alice"}, opts()).exit_code, 0);
            self_perch(static_cast<std::uint32_t>(::getpid()));
            setup_psyche();
            // The log the launched wrapper wrote would answer the wait below.
            fs::remove(log_file());
        }
        auto wrapper = start_wrapper("30");
        ASSERT_TRUE(wait_log("poll iteration 1 starting"));
        send("alice-psyche", "alice",
             "<EVENT type=\"init_signoff\" timestamp=\"t\" machine=\"m\" project=\"p\">Signoff "
             "initiated by Self<br><br>FINAL COMMUNE:<br>keep <this>\nsafe</EVENT>");
        auto code = wrapper.wait_exit();
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);

        // The words wait in the home tree (not in the project, where they
        // would pass for a signoff drop), the failure in the log.
        const auto kept = list_pending_final_words("alice");
        ASSERT_EQ(kept.size(), 1u);
        const std::string text = test::read_file(kept[0].path);
        EXPECT_NE(text.find("### Final commune\nkeep <this>\nsafe\n"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(project() / ".claude" / "alice-signoff.md"));
        EXPECT_TRUE(log_has("[FINAL] final session failed (exit=1); final words kept in " +
                            kept[0].path.string()));
        if (downloaded_first) {
            auto download = test::run_rook({"live", "psyche-download", "alice"}, opts());
            EXPECT_NE(download.out.find("keep <this>\nsafe"), std::string::npos) << download.out;
        }

        // The next start says so, once, naming where the words and the
        // wrapper's log are now.
        fs::remove(ready_file("alice"));
        auto started = test::run_rook({"live", "start", "alice", "--period", "30"}, opts());
        ASSERT_EQ(started.exit_code, 0) << started.err;
        EXPECT_NE(started.err.find("the last final save of alice"), std::string::npos)
            << started.err;
        if (downloaded_first) {
            EXPECT_NE(started.err.find("have since been folded into the agent's stored context, " +
                                       context_file_path("alice").string()),
                      std::string::npos)
                << started.err;
        } else {
            EXPECT_NE(started.err.find("its final words are kept in " + kept[0].path.string()),
                      std::string::npos)
                << started.err;
        }
        EXPECT_NE(started.err.find("(see " + (status_dir() / "logs").string() + "/alice-gen"),
                  std::string::npos)
            << started.err;
        EXPECT_EQ(started.err.find(log_file().string()), std::string::npos) << started.err;
        auto stopped = test::run_rook({"live", "stop", "alice"}, opts());
        EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
        EXPECT_FALSE(fs::exists(failed_final_save_path("alice")));

        // The next download of the context folds them in.
        ASSERT_EQ(test::run_rook({"live", "psyche-download", "alice"}, opts()).exit_code, 0);
        const std::string context = test::read_file(context_file_path("alice"));
        EXPECT_NE(context.find("## Pending Final Words (written "), std::string::npos) << context;
        EXPECT_NE(context.find("keep <this>\nsafe"), std::string::npos);
        EXPECT_TRUE(list_pending_final_words("alice").empty());
    }
}

// A plugin cache with the running version 1.0.0 and a newer 1.0.1 that the
// host's manifest names.
class WrapperHandoff : public WrapperProcess {
  protected:
    fs::path plugin() const { return home() / "plugin-cache" / "vantrel" / "tyx"; }
    fs::path old_exe() const { return plugin() / "1.0.0" / "rook"; }
    fs::path new_exe() const { return plugin() / "1.0.1" / "rook"; }
    // Put in place whole, as an installer does: the running wrapper may be
    // trying to start the file at that very moment.
    void install(const fs::path& exe) {
        fs::create_directories(exe.parent_path());
        const fs::path staged = exe.string() + ".new";
        fs::copy_file(test::rook_binary(), staged, fs::copy_options::overwrite_existing);
        ::chmod(staged.c_str(), 0755);
        fs::rename(staged, exe);
    }
    void write_manifest() {
        fs::create_directories(config() / "plugins");
        json m = {{"version", 2},
                  {"plugins",
                   {{"tyx@vantrel",
                     json::array({{{"installPath", new_exe().parent_path().string()}}})}}}};
        test::write_file(config() / "plugins" / "installed_plugins.json", m.dump());
    }
    void broken_successor_is_held_back(const std::string& broken);
};

TEST_F(WrapperHandoff, NewerExecutableTakesTheSessionOver) {
    setup_psyche();
    install(old_exe());
    install(new_exe());
    auto wrapper = start_wrapper("2", old_exe());
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    // Installed while the wrapper runs: the poll that is starting defers to
    // the wrapper, or the wrapper's next loop finds it after a pulse.
    write_manifest();
    auto code = wrapper.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    std::string text = log_text();
    auto at = text.find("HANDOFF wrapper: new pid=");
    ASSERT_NE(at, std::string::npos) << text;
    const pid_t successor = std::stoi(text.substr(at + 25));
    EXPECT_EQ(test::read_file(psyche_wrapper_pid_file("alice")), std::to_string(successor));
    EXPECT_NE(
        test::read_file(info_file("alice-psyche")).find("\"pid\":" + std::to_string(successor)),
        std::string::npos);
    EXPECT_TRUE(fs::exists(ready_file("alice-psyche")));
    // The successor keeps the session: no second fresh start.
    ASSERT_TRUE(test::wait_until([&] {
        std::string t = log_text();
        return t.find("handoff_hydrated=true") != std::string::npos &&
               t.find("HANDOFF: skipping init_session") != std::string::npos;
    }));
    EXPECT_EQ(calls_of("init").size(), 1u);
    send("alice-psyche", "bob", "after handoff");
    ASSERT_TRUE(wait_resumed("after handoff"));
    // Every run, before the handoff and after it, resumes the one session.
    for (auto& c : calls_of("resume")) EXPECT_EQ(c["args"][2], calls_of("init")[0]["args"][2]);
    fs::remove(ready_file("alice-psyche"));
    EXPECT_TRUE(test::wait_until([&] { return ::kill(successor, 0) != 0; }, milliseconds(60000)));
}

// A newer executable installed broken: the wrapper keeps serving as itself,
// tries that file again only once it changes (or after a back-off), and
// hands over when the file works.
void WrapperHandoff::broken_successor_is_held_back(const std::string& broken) {
    setup_psyche();
    install(old_exe());
    fs::create_directories(new_exe().parent_path());
    test::write_file(new_exe(), broken);
    ::chmod(new_exe().c_str(), 0755);
    write_manifest();
    auto wrapper = start_wrapper("2", old_exe());
    ASSERT_TRUE(wait_log("HANDOFF wrapper: holding " + new_exe().string() + " back for 60 s"));
    const std::string session = read_wrapper_state("alice-psyche").value().session_uuid;

    send("alice-psyche", "bob", "are you there?");
    ASSERT_TRUE(wait_resumed("are you there?"));
    ASSERT_TRUE(wait_log("poll iteration 4 starting"));
    EXPECT_TRUE(wrapper.running());
    EXPECT_TRUE(fs::exists(ready_file("alice-psyche")));
    EXPECT_EQ(read_wrapper_state("alice-psyche").value().session_uuid, session);
    const std::string held = log_text();
    std::size_t attempts = 0;
    for (auto p = held.find("HANDOFF wrapper: holding"); p != std::string::npos;
         p = held.find("HANDOFF wrapper: holding", p + 1))
        ++attempts;
    EXPECT_EQ(attempts, 1u) << held;
    EXPECT_FALSE(log_has("poll returned empty stdout"));

    // Once the newer executable works, the handoff goes through.
    install(new_exe());
    auto code = wrapper.wait_exit(milliseconds(60000));
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(wait_log("HANDOFF wrapper: new pid="));
    std::string text = log_text();
    const pid_t successor = std::stoi(text.substr(text.find("HANDOFF wrapper: new pid=") + 25));
    send("alice-psyche", "bob", "after the handoff");
    ASSERT_TRUE(wait_resumed("after the handoff"));
    fs::remove(ready_file("alice-psyche"));
    EXPECT_TRUE(test::wait_until([&] { return ::kill(successor, 0) != 0; }, milliseconds(60000)));
}

TEST_F(WrapperHandoff, SuccessorThatCannotStartIsHeldBackWhileThePsycheServes) {
    broken_successor_is_held_back("#!/nonexistent/interpreter\n");
}

TEST_F(WrapperHandoff, SuccessorThatExitsAtOnceLeavesTheOldWrapperServing) {
    broken_successor_is_held_back("#!/bin/sh\nexit 0\n");
}

// The echo-commune side of the loop.
json echo_answer(const std::string& result) {
    return {{"json", {{"type", "result"}, {"is_error", false}, {"result", result}}}};
}

bool is_echo_call(const json& c) {
    const auto args = c["args"].get<std::vector<std::string>>();
    return std::find(args.begin(), args.end(), "--no-session-persistence") != args.end();
}

TEST_F(WrapperProcess, OrphanedPsycheGetsALastCommuneAndItsFinalSession) {
    test::BackgroundProcess assistant("/bin/sleep", {"600"}, {});
    self_perch(static_cast<std::uint32_t>(assistant.pid()));
    setup_psyche();
    script({{"other", json::array({echo_answer("[[COMMUNE]]wrapped up[[/COMMUNE]]")})},
            {"*", json::array({{{"text", "ok"}}})}});
    env_["ROOK_TEST_ORPHAN_GRACE_SECS"] = "1";
    // The rule looks at the start of each iteration: a short period brings
    // the next one soon after the Self is gone.
    auto wrapper = start_wrapper("1");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    EXPECT_FALSE(log_has("[ECHO-FIRE]"));  // the Self was alive

    assistant.stop();
    auto code = wrapper.wait_exit();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    const std::string log = log_text();
    std::size_t at = 0;
    for (const std::string line :
         {"[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)",
          "[ECHO-FIRE] orphan-path: exit=0 stdout_bytes=",
          "Self parent session is gone (orphan detected via parent_pid), entering grace period "
          "before INIT_SIGNOFF",
          "Self parent confirmed gone after grace period, delivering INIT_SIGNOFF",
          "orphan confirmed, breaking inner-poll loop",
          "Final psyche invocation complete, wrapper exiting"}) {
        const auto found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line;
        at = found + line.size();
    }
    // The echo commune ran for the Self's session before the final session,
    // which got its brief together with the init_signoff envelope.
    std::vector<json> echo, resumed;
    for (auto& c : calls()) (is_echo_call(c) ? echo : resumed).push_back(c);
    ASSERT_EQ(echo.size(), 1u);
    EXPECT_EQ(echo[0]["env"].value("ROOK_ECHO_COMMUNE", ""), "1");
    ASSERT_FALSE(resumed.empty());
    const std::string final_input = calls_of("resume").back()["stdin"];
    const auto brief = final_input.find(
        "<EVENT type=\"echo_commune\" from=\"alice-psyche\"");
    const auto envelope = final_input.find("<EVENT type=\"init_signoff\"");
    ASSERT_NE(brief, std::string::npos) << final_input;
    ASSERT_NE(envelope, std::string::npos) << final_input;
    EXPECT_LT(brief, envelope);
    EXPECT_NE(final_input.find(">wrapped up</EVENT>"), std::string::npos);
    EXPECT_NE(final_input.find("Signoff initiated by Self"), std::string::npos);
    EXPECT_FALSE(fs::exists(ready_file("alice-psyche")));
    // The Self's session is over: its perch is no longer up either.
    EXPECT_FALSE(fs::exists(ready_file("alice")));
    // Nothing of this generation waits in the Psyche's spool for the next,
    // and nothing was forwarded to the Self.
    auto rows = peek_all("alice-psyche", rookery_dir());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows.value().empty());
    EXPECT_TRUE(spool_bodies("alice", "alice-psyche").empty());
}

TEST_F(WrapperProcess, DueSentinelFiresAnEchoCommuneThatReachesThePsyche) {
    setup_psyche();
    script({{"other", json::array({echo_answer("[[COMMUNE]]fixed the build[[/COMMUNE]]")})},
            {"*", json::array({{{"text", "ok"}}})}});
    env_["ROOK_TEST_ECHO_WINDOW_SECS"] = "0";
    test::write_file(perch_dir("alice") / ".more-done", "");
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& c : calls_of("resume")) {
            if (c["stdin"].get<std::string>().find("type=\"echo_commune\"") != std::string::npos)
                return true;
        }
        return false;
    }));
    EXPECT_FALSE(fs::exists(perch_dir("alice") / ".more-done"));
    EXPECT_TRUE(log_has("[ECHO-CADENCE] sentinel due, firing for session " + kSelfSession));
    std::size_t echo_calls = 0;
    for (auto& c : calls()) echo_calls += is_echo_call(c) ? 1 : 0;
    EXPECT_EQ(echo_calls, 1u);
    const std::string input = calls_of("resume").back()["stdin"];
    EXPECT_NE(input.find(">fixed the build</EVENT>"), std::string::npos) << input;
    fs::remove(ready_file("alice-psyche"));
    ASSERT_TRUE(wrapper.wait_exit());
}

TEST_F(WrapperProcess, FreshSentinelShortensTheNextWait) {
    setup_psyche();
    env_["ROOK_TEST_ECHO_WINDOW_SECS"] = "600";
    test::write_file(perch_dir("alice") / ".more-done", "");
    auto wrapper = start_wrapper("3000");
    ASSERT_TRUE(wait_log("[ECHO-CADENCE] SkipSentinelFresh(remaining="));
    // The wait the inner poll uses is what the log names.
    ASSERT_TRUE(wait_log(" (period 3000s, shortened for the echo-commune window)"));
    const std::string log = log_text();
    const auto at = log.find("] next pulse in ");
    ASSERT_NE(at, std::string::npos) << log;
    const auto secs = std::stoul(log.substr(at + std::string("] next pulse in ").size()));
    EXPECT_GE(secs, 590u);
    EXPECT_LE(secs, 600u);
    EXPECT_TRUE(fs::exists(perch_dir("alice") / ".more-done"));
    EXPECT_TRUE(calls_of("other").empty());
    wrapper.stop();
}

TEST_F(WrapperProcess, FreshSentinelNeverLengthensAShortPeriod) {
    setup_psyche();
    env_["ROOK_TEST_ECHO_WINDOW_SECS"] = "600";
    test::write_file(perch_dir("alice") / ".more-done", "");
    auto wrapper = start_wrapper("2");
    // A quiet 2-second period still ends in a pulse, not after the ten
    // minutes the sentinel has left.
    ASSERT_TRUE(test::wait_until([&] {
        for (auto& c : calls_of("resume"))
            if (c["stdin"].get<std::string>().find("PULSE_TRIGGER") != std::string::npos) return true;
        return false;
    }));
    EXPECT_TRUE(log_has("[ECHO-CADENCE] SkipSentinelFresh(remaining="));
    // The log names the wait used, never the ten minutes the cadence asked.
    const std::string log = log_text();
    const std::string said = "] next pulse in ";
    std::size_t lines = 0;
    for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
        ++lines;
        EXPECT_EQ(log.substr(at + said.size(), log.find('\n', at) - at - said.size()),
                  "2s (period 2s)");
    }
    EXPECT_GT(lines, 0u);
    wrapper.stop();
}

// The model API fails for a while, then answers. The messages that came in
// meanwhile are answered in order, each reply reaching its own sender (the
// host folds a failed turn's text into the next run, so answering carol
// before bob would send bob's answer to carol), and the session stays the
// one the wrapper started with.
TEST_F(WrapperProcess, OutageLosesNoMessageAndKeepsTheSession) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("2");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const std::string session = read_wrapper_state("alice-psyche").value().session_uuid;

    test::write_file(outage(), "");
    send_taken("alice-psyche", "bob", "q-bob");
    send("alice-psyche", "carol", "q-carol");
    ASSERT_TRUE(test::wait_until([&] { return failed_runs() >= 3; }));
    EXPECT_NE(pending_text().find("q-carol"), std::string::npos) << pending_text();
    fs::remove(outage());

    ASSERT_TRUE(test::wait_until([&] {
        return !spool_bodies("bob", "alice-psyche").empty() &&
               !spool_bodies("carol", "alice-psyche").empty();
    }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"re: q-bob"});
    EXPECT_EQ(spool_bodies("carol", "alice-psyche"), std::vector<std::string>{"re: q-carol"});
    ASSERT_TRUE(end_by_ready(wrapper));

    EXPECT_EQ(calls_of("init").size(), 1u);
    for (auto& c : calls_of("resume")) EXPECT_EQ(c["args"][2], session);
    EXPECT_EQ(read_wrapper_state("alice-psyche").value().session_uuid, session);
    EXPECT_FALSE(fs::exists(pending_messages_path("alice-psyche")));
    EXPECT_TRUE(log_has("[RETRY] message failed (try 1/"));
}

// A message waiting for its retry survives a killed wrapper; a signoff does
// not wait out the back-off, and the message then goes to the next
// generation, whose wrapper answers it.
TEST_F(WrapperProcess, WaitingMessageSurvivesAKillAndASignoff) {
    setup_psyche();
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "600000";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    {
        auto first = start_wrapper("30");
        ASSERT_TRUE(wait_log("poll iteration 1 starting"));
        test::write_file(outage(), "");
        send("alice-psyche", "bob", "q-bob");
        ASSERT_TRUE(test::wait_until([&] { return log_has("[RETRY] message failed (try 1/"); }));
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(first.wait_exit());
    }
    EXPECT_NE(pending_text().find("q-bob"), std::string::npos);

    auto second = start_wrapper("30");
    ASSERT_TRUE(wait_log("1 message(s) waiting from an earlier wrapper of this Psyche"));
    ASSERT_TRUE(test::wait_until([&] {
        return test::read_file(log_file()).find("[RETRY] message failed (try 2/") != std::string::npos;
    }));
    send("alice-psyche", "alice",
         "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>");
    auto code = second.wait_exit();
    ASSERT_TRUE(code);
    // Told that it waits for the agent's next start, and kept for it.
    const auto told = spool_bodies("bob", "alice-psyche");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("It waits for the agent's next start"), std::string::npos) << told[0];
    EXPECT_NE(pending_text().find("q-bob"), std::string::npos);
    // Whatever the failed starts left published is a session the host knows.
    if (auto st = read_wrapper_state("alice-psyche")) {
        EXPECT_TRUE(fs::exists(sessions() / st->session_uuid)) << st->session_uuid;
    }

    fs::remove(outage());
    setup_psyche();
    auto next = test::BackgroundProcess(
        test::rook_binary(), {"_psyche-wrapper", "alice", "30", "2", "alice-psyche-2-15-00"},
        bg_opts());
    ASSERT_TRUE(test::wait_until([&] { return spool_bodies("bob", "alice-psyche").size() >= 2; }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), (std::vector<std::string>{told[0], "re: q-bob"}));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(pending_messages_path("alice-psyche")); }));
    ASSERT_TRUE(end_by_ready(next));
}

// The inner poll marks a message delivered once it has printed it; a wrapper
// killed before it has kept that message must not lose it: the next wrapper
// answers it, once.
TEST_F(WrapperProcess, MessageDeliveredToAKilledWrapperIsAnsweredByTheNextOne) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    {
        env_["ROOK_TEST_PAUSE_AFTER_POLL_MS"] = "600000";
        auto first = start_wrapper("30");
        ASSERT_TRUE(wait_log("poll iteration 1 starting"));
        send("alice-psyche", "bob", "q-bob");
        ASSERT_TRUE(wait_log("test pause after poll"));
        ::kill(first.pid(), SIGKILL);
        ASSERT_TRUE(first.wait_exit());
        env_.erase("ROOK_TEST_PAUSE_AFTER_POLL_MS");
    }
    auto rows = peek_all("alice-psyche", rookery_dir());
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows.value().empty()) << "the inner poll marked the message delivered";

    auto second = start_wrapper("30");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("bob", "alice-psyche").empty(); }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"re: q-bob"});
    ASSERT_TRUE(end_by_ready(second));
    std::size_t runs_of_it = 0;
    for (auto& c : calls_of("resume"))
        if (c["stdin"].get<std::string>().find("q-bob") != std::string::npos) ++runs_of_it;
    EXPECT_EQ(runs_of_it, 1u);
    EXPECT_TRUE(log_has("a message delivered to an earlier wrapper is kept"));
    EXPECT_FALSE(fs::exists(pending_messages_path("alice-psyche")));
    EXPECT_FALSE(fs::exists(handed_over_path("alice-psyche")));
}

// What a killed wrapper left in the hand-over file: a message it had kept in
// its pending list already is not answered twice, a control message is not
// acted on by a later wrapper, and a message behind them is answered.
TEST_F(WrapperProcess, LeftHandedOverMessagesAreTakenOnce) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto printed = [](const std::string& from, const std::string& body) {
        std::string text;
        for (const auto& line : event_lines_for("alice-psyche", from, body, true)) text += line + "\n";
        return text;
    };
    const std::string bob = printed("bob", "q-bob");
    test::write_file(pending_messages_path("alice-psyche"),
                     json{{"queue", json::array({{{"message", bob}, {"tries", 0}}})},
                          {"unanswered", json::array()}}
                         .dump());
    for (const std::string& m :
         {bob,
          printed("alice",
                  "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by "
                  "Self<br><br>FINAL COMMUNE:<br>left words</EVENT>"),
          printed("carol", "q-carol")}) {
        ASSERT_TRUE(record_handed_over("alice-psyche", m));
    }
    // A signoff that waited for an ended generation ends no new one either.
    ASSERT_TRUE(spool_message("alice-psyche", "alice",
                              "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by "
                              "Self<br><br>FINAL COMMUNE:<br>stale words</EVENT>",
                              rookery_dir()));

    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(test::wait_until([&] {
        return !spool_bodies("bob", "alice-psyche").empty() &&
               !spool_bodies("carol", "alice-psyche").empty();
    }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"re: q-bob"});
    EXPECT_EQ(spool_bodies("carol", "alice-psyche"), std::vector<std::string>{"re: q-carol"});
    EXPECT_TRUE(log_has("a control message delivered to an earlier wrapper is dropped"));
    EXPECT_FALSE(fs::exists(handed_over_path("alice-psyche")));
    ASSERT_TRUE(end_by_ready(wrapper));
    EXPECT_EQ(calls_of("resume").size(), 2u);  // no final run: no signoff
    // Their final communes are kept all the same, for the next download.
    auto download = test::run_rook({"live", "psyche-download", "alice"}, opts());
    EXPECT_NE(download.out.find("## Pending Final Words (written "), std::string::npos)
        << download.out << download.err;
    EXPECT_NE(download.out.find("### Final commune\nstale words\n"), std::string::npos);
    EXPECT_NE(download.out.find("### Final commune\nleft words\n"), std::string::npos);
}

// The model API fails until bob's message is given up (bob is told), then
// answers. The host sends the text of every failed turn again with the next
// run's input, so the first run that succeeds carries bob's question however
// often it failed: that run must be bob's own. Bob gets the answer to his
// question, carol the answer to hers, and nothing of bob's reaches carol.
TEST_F(WrapperProcess, AfterALongOutageEachAnswerReachesItsOwnSender) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(outage(), "");
    send_taken("alice-psyche", "bob", "q-bob");
    send("alice-psyche", "carol", "q-carol");
    // Every failed run is a poll apart (at least a second).
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("bob", "alice-psyche").empty(); },
                                 std::chrono::seconds(120)));
    fs::remove(outage());
    const std::string notice = spool_bodies("bob", "alice-psyche").at(0);
    EXPECT_EQ(notice.rfind("Your message to alice-psyche (\u201Cq-bob\u201D) has no answer yet: " +
                               std::to_string(kMaxRunTries) + " tries failed (last: API Error: 500",
                           0),
              0u)
        << notice;
    EXPECT_NE(notice.find("It stays first in line"), std::string::npos) << notice;

    ASSERT_TRUE(test::wait_until([&] { return spool_bodies("carol", "alice-psyche").size() >= 2; }));
    const auto carol = spool_bodies("carol", "alice-psyche");
    EXPECT_EQ(carol.at(0).rfind("Your message to alice-psyche (\u201Cq-carol\u201D) waits behind 1 earlier "
                                "message with no answer yet",
                                0),
              0u)
        << carol.at(0);
    EXPECT_EQ(carol, (std::vector<std::string>{carol.at(0), "re: q-carol"}));
    ASSERT_TRUE(test::wait_until([&] { return spool_bodies("bob", "alice-psyche").size() >= 2; }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), (std::vector<std::string>{notice, "re: q-bob"}));
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(pending_messages_path("alice-psyche")); }));
    ASSERT_TRUE(end_by_ready(wrapper));
    // Carol's message waited behind bob's: it was never given to a run
    // before bob's answer.
    for (auto& c : calls_of("resume")) {
        if (c.value("outage", false)) {
            EXPECT_EQ(c["stdin"].get<std::string>().find("q-carol"), std::string::npos);
        }
    }
    EXPECT_EQ(calls_of("init").size(), 1u);
}

// A message whose tries are used up is dropped, and its sender told. Its
// failed turns stay in the session, which the host would send again with
// the next sender's message: the next message is answered in a fresh
// session instead, where nothing of the dropped one rides along.
TEST_F(WrapperProcess, MessageDroppedAfterItsTriesLeavesItsSessionBehind) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const std::string first_session = read_wrapper_state("alice-psyche").value().session_uuid;
    test::write_file(outage(), "");
    send("alice-psyche", "bob", "q-bob");
    ASSERT_TRUE(test::wait_until([&] { return spool_bodies("bob", "alice-psyche").size() >= 2; },
                                 std::chrono::seconds(180)));
    // The fresh session is started while the API still fails.
    ASSERT_TRUE(test::wait_until([&] { return calls_of("init").size() >= 2; }));
    fs::remove(outage());
    const auto notices = spool_bodies("bob", "alice-psyche");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].rfind("Your message to alice-psyche (\u201Cq-bob\u201D) has no answer yet: ", 0), 0u)
        << notices[0];
    EXPECT_EQ(notices[1].rfind("Your message to alice-psyche (\u201Cq-bob\u201D) was dropped: " +
                                   std::to_string(kMaxRunsInAll) + " tries brought no answer (last: API Error: 500",
                               0),
              0u)
        << notices[1];
    EXPECT_EQ(failed_runs(), static_cast<std::size_t>(kMaxRunsInAll) + 1);  // and the fresh start

    send("alice-psyche", "carol", "q-carol");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("carol", "alice-psyche").empty(); }));
    EXPECT_EQ(spool_bodies("carol", "alice-psyche"), std::vector<std::string>{"re: q-carol"});
    ASSERT_TRUE(end_by_ready(wrapper));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche").size(), 2u);  // the two notices
    const std::string second_session = read_wrapper_state("alice-psyche").value().session_uuid;
    EXPECT_NE(second_session, first_session);
    for (auto& c : calls_of("resume")) {
        if (c["stdin"].get<std::string>().find("q-carol") != std::string::npos) {
            EXPECT_EQ(c["args"][2], second_session);
        }
    }
    // The fresh session got the boot row of a session the wrapper started.
    bool booted = false;
    const fs::path sessions_log = agent_worktree_path("alice") / "sessions.log";
    for (const auto& row : parse_session_lines(test::read_file(sessions_log)))
        if (row.session_uuid == second_session && row.trigger == "boot") booted = true;
    EXPECT_TRUE(booted);
}

// The wrapper killed again and again after a run answered and before the
// answer was routed: every start of a run counts as a try, so the message is
// given to the assistant a bounded number of times, then dropped (its
// sender told), instead of being given to every next wrapper.
TEST_F(WrapperProcess, TriesCountEveryRunWhenTheWrapperDiesBeforeRouting) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    send("alice-psyche", "bob", "q-bob");
    auto runs_of_bob = [&] {
        std::size_t n = 0;
        for (auto& c : calls_of("resume"))
            if (c["stdin"].get<std::string>().find("q-bob") != std::string::npos) ++n;
        return n;
    };
    auto dropped = [&] {
        for (const auto& body : spool_bodies("bob", "alice-psyche"))
            if (body.rfind("Your message to alice-psyche (\u201Cq-bob\u201D) was dropped: ", 0) == 0) return true;
        return false;
    };
    env_["ROOK_TEST_PAUSE_AFTER_ANSWER_MS"] = "600000";
    std::size_t kills = 0;
    while (!dropped() && kills <= kMaxRunsInAll + 2) {
        auto wrapper = start_wrapper("30");
        std::size_t pauses = 0;
        ASSERT_TRUE(test::wait_until([&] {
            const std::string log = log_text();
            pauses = 0;
            for (auto at = log.find("test pause after answer"); at != std::string::npos;
                 at = log.find("test pause after answer", at + 1))
                ++pauses;
            return pauses > kills || dropped();
        }));
        if (pauses > kills) {
            ::kill(wrapper.pid(), SIGKILL);
            ASSERT_TRUE(wrapper.wait_exit());
            ++kills;
        } else {
            ASSERT_TRUE(end_by_ready(wrapper));
            break;
        }
    }
    EXPECT_TRUE(dropped());
    EXPECT_EQ(runs_of_bob(), static_cast<std::size_t>(kMaxRunsInAll));
    EXPECT_EQ(kills, static_cast<std::size_t>(kMaxRunsInAll));
    const auto bodies = spool_bodies("bob", "alice-psyche");
    ASSERT_EQ(bodies.size(), 2u);  // told once, then dropped; no answer was ever routed
    EXPECT_NE(bodies[0].find("has no answer yet: " + std::to_string(kMaxRunTries) +
                             " tries failed (last: an earlier wrapper of the Psyche "
                             "ended before an answer was sent)"),
              std::string::npos)
        << bodies[0];
    EXPECT_FALSE(fs::exists(pending_messages_path("alice-psyche")));
}

// A pulse whose run failed keeps its place before a message that comes in
// during its back-off, since its failed turn is in the session and would
// ride along with the message's run: it is tried again at once instead,
// and the message is answered right after it, carrying nothing of it.
TEST_F(WrapperProcess, FailedPulseIsRetriedAtOnceBeforeAMessage) {
    setup_psyche();
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "600000";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("1");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(outage(), "");
    ASSERT_TRUE(wait_log("[RETRY] pulse failed (try 1/"));
    fs::remove(outage());
    send("alice-psyche", "bob", "q-bob");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("bob", "alice-psyche").empty(); }));
    EXPECT_EQ(spool_bodies("bob", "alice-psyche"), std::vector<std::string>{"re: q-bob"});
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(pending_messages_path("alice-psyche")); }));
    ASSERT_TRUE(end_by_ready(wrapper));
    // The failed pulse, its retry, then the message.
    std::vector<std::string> order;
    for (auto& c : calls_of("resume")) {
        const std::string in = c["stdin"];
        if (in.find("q-bob") != std::string::npos) {
            order.push_back("bob");
            EXPECT_EQ(c.value("carried", std::string()).find("PULSE_TRIGGER"), std::string::npos);
        } else if (in.find("PULSE_TRIGGER") != std::string::npos && order.size() < 2) {
            order.push_back(c.value("outage", false) ? "failed pulse" : "pulse");
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"failed pulse", "pulse", "bob"}));
}

// A pulse that fails because the model API fails keeps the session: the
// pulse is retried on the back-off, not answered with a fresh session.
TEST_F(WrapperProcess, PulseDuringAnOutageKeepsTheSession) {
    setup_psyche();
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "300";
    auto wrapper = start_wrapper("1");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    const std::string session = read_wrapper_state("alice-psyche").value().session_uuid;
    test::write_file(outage(), "");
    ASSERT_TRUE(test::wait_until([&] { return log_has("[RETRY] pulse failed (try 2/"); }));
    fs::remove(outage());
    ASSERT_TRUE(test::wait_until([&] {
        auto r = calls_of("resume");
        return !r.empty() && !r.back().value("outage", true);
    }));
    ASSERT_TRUE(end_by_ready(wrapper));
    EXPECT_EQ(calls_of("init").size(), 1u);
    for (auto& c : calls_of("resume")) EXPECT_EQ(c["args"][2], session);
    EXPECT_EQ(read_wrapper_state("alice-psyche").value().session_uuid, session);
}

// The model API fails every run, with a long error of two lines. When the
// head's sender is told, every sender waiting behind it is told once, with
// the longest its message can wait before its first try; one who joins
// later is told as well. Every notice names its message by its first words,
// gives the error's first line only, and fits one EVENT line.
TEST_F(WrapperProcess, EverySenderWaitingBehindAFailingMessageIsToldOnce) {
    setup_psyche();
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(outage(), "API Error: 529 {\"type\":\"error\",\"error\":{\"type\":" +
                                   std::string(300, 'x') + "}}\nsecond line of the error\n");
    const std::string long_question =
        "Where did we leave the migration plan for the billing service, and who owns it now? " +
        std::string(400, 'q');
    send_taken("alice-psyche", "bob", long_question);
    send("alice-psyche", "carol", "q-carol");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("carol", "alice-psyche").empty(); },
                                 std::chrono::seconds(120)));
    send("alice-psyche", "dave", "q-dave");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("dave", "alice-psyche").empty(); }));
    fs::remove(outage());
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(pending_messages_path("alice-psyche")); }));
    ASSERT_TRUE(end_by_ready(wrapper));

    const auto bob = spool_bodies("bob", "alice-psyche");
    const auto carol = spool_bodies("carol", "alice-psyche");
    const auto dave = spool_bodies("dave", "alice-psyche");
    ASSERT_EQ(bob.size(), 2u);
    ASSERT_EQ(carol.size(), 2u);
    ASSERT_EQ(dave.size(), 2u);
    EXPECT_EQ(bob[0].rfind("Your message to alice-psyche (\u201CWhere did we leave the migration plan", 0),
              0u)
        << bob[0];
    EXPECT_NE(bob[0].find("(last: API Error: 529"), std::string::npos) << bob[0];
    // The bound: the head's hold time left, then a whole one for each
    // message in between.
    EXPECT_NE(bob[0].find(" more at most (60 min in all)"), std::string::npos) << bob[0];
    EXPECT_EQ(carol[0].rfind("Your message to alice-psyche (\u201Cq-carol\u201D) waits behind 1 earlier "
                             "message with no answer yet (last failure: API Error: 529",
                             0),
              0u)
        << carol[0];
    EXPECT_NE(carol[0].find("Its first try comes within 60 min at most"), std::string::npos)
        << carol[0];
    EXPECT_EQ(dave[0].rfind("Your message to alice-psyche (\u201Cq-dave\u201D) waits behind 2 earlier "
                            "messages",
                            0),
              0u)
        << dave[0];
    EXPECT_NE(dave[0].find("Its first try comes within 120 min at most"), std::string::npos)
        << dave[0];
    for (const auto& [to, notice] : {std::pair{"bob", bob[0]}, std::pair{"carol", carol[0]},
                                     std::pair{"dave", dave[0]}}) {
        EXPECT_TRUE(fits_one_event_line(to, notice)) << notice;
        EXPECT_EQ(notice.find("second line"), std::string::npos) << notice;
        EXPECT_EQ(notice.find('\n'), std::string::npos) << notice;
    }
    EXPECT_EQ(carol[1], "re: q-carol");
    EXPECT_EQ(dave[1], "re: q-dave");
    EXPECT_EQ(bob[1], "re: " + long_question);
    EXPECT_FALSE(log_has("message(s) wait for a retry"));
}

// What the wrapper logs of the line: when it told a sender the bound of
// its wait, the bound, and when each message's first try began, on the
// wrapper's own clock.
struct LineTimes {
    std::map<std::string, std::pair<double, double>> told;  // sender -> (at s, bound s)
    std::map<std::string, double> first_try;                // sender -> at s
};

LineTimes line_times(const std::string& log) {
    LineTimes times;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        char who[65] = {};
        long long bound_ms = 0;
        double at = 0;
        if (auto p = line.find("[LINE] bound told to "); p != std::string::npos &&
            std::sscanf(line.c_str() + p, "[LINE] bound told to %64[^:]: first try within %lld ms at t=%lfs",
                        who, &bound_ms, &at) == 3) {
            times.told[who] = {at, static_cast<double>(bound_ms) / 1000.0};
        } else if (auto q = line.find("[LINE] first try of the message from ");
                   q != std::string::npos &&
                   std::sscanf(line.c_str() + q, "[LINE] first try of the message from %64s at t=%lfs",
                               who, &at) == 2) {
            times.first_try.emplace(who, at);
        }
    }
    return times;
}

// How the fresh session after a drop starts, which is part of the next
// head's first try and counts in its hold.
struct StartCase {
    std::string name;
    json answer;       // the fake host's answer to that start
    std::string sign;  // what the wrapper logs of it
};

class HeadHold : public WrapperProcess, public ::testing::WithParamInterface<StartCase> {};

// Every run of bob's message hangs until the run limit ends it, and his
// message holds the head for the (shortened) bound at most, its runs
// included, long before its tries are used up: he is told after his first
// such run, and carol and dave, waiting behind him, are told the longest
// their wait can last. Whatever the fresh start after bob's drop does, each
// waiting message's first try comes within the bound its sender was told,
// as the wrapper's own clock says.
TEST_P(HeadHold, HungRunsHoldTheHeadForTheBoundAtMost) {
    setup_psyche();
    env_["ROOK_ASSISTANT_RUN_LIMIT_SECS"] = "2";
    // Long enough for the fresh start after bob's drop and its bookkeeping
    // (a seal and the tracked info's commit, in the next head's hold: on two
    // cores beside a busy loop these took 7 s), and short enough that bob's
    // tries, each at least the 2 s run limit and a back-off, stay fewer than
    // those after which a sender is told of a failing message.
    env_["ROOK_TEST_HEAD_HOLD_SECS"] = "24";
    // Back-offs long enough for the inner poll to bring carol and dave in
    // between bob's tries, and for bob's tries to stay few.
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "3000";
    const fs::path gate = home() / "hang";
    script({{"init", json::array({{{"text", "ready"}}, GetParam().answer, {{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"},
                                     {"hold_while", gate.string()}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(gate, "");
    send_taken("alice-psyche", "bob", "q-bob");
    send_taken("alice-psyche", "carol", "q-carol");
    send("alice-psyche", "dave", "q-dave");
    auto dropped = [&] {
        for (const auto& body : spool_bodies("bob", "alice-psyche"))
            if (body.find(") was dropped: ") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(dropped, std::chrono::seconds(120)));
    fs::remove(gate);
    for (const std::string who : {"carol", "dave"}) {
        ASSERT_TRUE(test::wait_until(
            [&] { return spool_bodies(who, "alice-psyche").size() >= 2; }, std::chrono::seconds(120)))
            << who;
    }
    ASSERT_TRUE(end_by_ready(wrapper));

    const auto bob = spool_bodies("bob", "alice-psyche");
    ASSERT_EQ(bob.size(), 2u);
    EXPECT_EQ(bob[0].rfind("Your message to alice-psyche (\u201Cq-bob\u201D) has no answer yet: 1 try failed "
                           "(last: the run passed its time limit)",
                           0),
              0u)
        << bob[0];
    EXPECT_NE(bob[0].find("(24 s in all)"), std::string::npos) << bob[0];
    EXPECT_NE(bob[1].find(" brought no answer in 24 s, the longest a message stays first in line"),
              std::string::npos)
        << bob[1];
    EXPECT_TRUE(log_has(GetParam().sign));

    const LineTimes times = line_times(log_text());
    std::size_t ahead = 1;
    for (const std::string who : {"carol", "dave"}) {
        const auto notices = spool_bodies(who, "alice-psyche");
        ASSERT_TRUE(times.told.count(who)) << who;
        ASSERT_TRUE(times.first_try.count(who)) << who;
        const auto [told_at, bound] = times.told.at(who);
        EXPECT_LE(times.first_try.at(who), told_at + bound)
            << who << " was told " << bound << " s at t=" << told_at;
        // The notice says that bound, rounded up.
        const std::string said = "Its first try comes within " +
                                 duration_text(milliseconds(static_cast<long long>(bound * 1000 + 0.5))) +
                                 " at most";
        EXPECT_EQ(notices[0].rfind("Your message to alice-psyche (\u201Cq-" + who + "\u201D) waits behind " +
                                       std::to_string(ahead) + " earlier",
                                   0),
                  0u)
            << notices[0];
        EXPECT_NE(notices[0].find(said), std::string::npos) << notices[0];
        EXPECT_EQ(notices[1], "re: q-" + who);
        ++ahead;
    }
    std::size_t runs_of_bob = 0;
    for (auto& c : calls_of("resume"))
        if (c["stdin"].get<std::string>().find("q-bob") != std::string::npos) ++runs_of_bob;
    EXPECT_GE(runs_of_bob, 2u);
    EXPECT_LT(runs_of_bob, static_cast<std::size_t>(kMaxRunTries));
}

INSTANTIATE_TEST_SUITE_P(
    FreshStartAfterTheDrop, HeadHold,
    ::testing::Values(StartCase{"Hangs", {{"hang", true}}, "init run passed its time limit of 2 s"},
                      StartCase{"Fails",
                                {{"text", "API Error: 500 Internal server error"}, {"exit", 1}},
                                "[PSYCHE] init (exit=1):"},
                      StartCase{"Answers", {{"text", "ready"}}, "[LINE] first try of the message from carol"}),
    [](const ::testing::TestParamInfo<StartCase>& case_info) { return case_info.param.name; });

// bob's message fails at once at every try and waits out its back-offs;
// carol's waits behind it and she is told the longest her wait can last. A
// commune drop that comes in meanwhile, whose run would hang, is not run in
// bob's back-off (where it would outlast every bound told, and carry bob's
// failed turns, which the host sends again with the next run of the
// session): it waits in line behind carol. Carol's first try comes within
// the bound she was told, as the wrapper's own clock says, and the drop is
// run after her, once, in the fresh session that replaced bob's, and
// consumed.
TEST_F(WrapperProcess, CommuneDropDuringABackOffWaitsItsTurnInLine) {
    setup_psyche();
    // A run limit far above the session-start floor (half the hold here):
    // a run outside the line would end long after the bound told to carol.
    // Bob's tries come at least a second apart (the inner poll's shortest
    // wait), so the drop comes in between his 6th try, when carol is told,
    // and his 12th, when he is dropped.
    // The hold is long enough for bob's 12 tries on a loaded machine under
    // the sanitizers, where a try may take several seconds: a hold used up
    // first drops bob before carol is told.
    env_["ROOK_ASSISTANT_RUN_LIMIT_SECS"] = "180";
    env_["ROOK_TEST_HEAD_HOLD_SECS"] = "120";
    const fs::path gate = home() / "hang";
    const fs::path commune = project() / ".claude" / "alice-commune.md";
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume?q-bob",
             json::array({{{"text", "API Error: 500 Internal server error"}, {"exit", 1}}})},
            {"resume?<EVENT type=\"commune\"",
             json::array({{{"text", "noted"}, {"hold_while", gate.string()}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("poll iteration 1 starting"));
    test::write_file(gate, "");
    send_taken("alice-psyche", "bob", "q-bob");
    send("alice-psyche", "carol", "q-carol");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("carol", "alice-psyche").empty(); },
                                 std::chrono::seconds(120)));
    test::write_file(commune, "what I did today");
    send("alice-psyche", "alice",
         "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + commune.string() +
             "\" from=\"alice\"></EVENT>");
    auto bob_dropped = [&] {
        for (const auto& body : spool_bodies("bob", "alice-psyche"))
            if (body.find(") was dropped: ") != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(test::wait_until(bob_dropped, std::chrono::seconds(180)));
    fs::remove(gate);
    EXPECT_TRUE(test::wait_until(
        [&] {
            return log_has("[FILE-DROP] consumed kind=commune path=" + commune.string() +
                           " (deleted)");
        },
        std::chrono::seconds(120)));
    EXPECT_TRUE(test::wait_until([&] { return spool_bodies("carol", "alice-psyche").size() >= 2; },
                                 std::chrono::seconds(120)));
    ASSERT_TRUE(end_by_ready(wrapper));

    EXPECT_FALSE(fs::exists(commune));
    const LineTimes times = line_times(log_text());
    ASSERT_TRUE(times.told.count("carol"));
    ASSERT_TRUE(times.first_try.count("carol"));
    const auto [told_at, bound] = times.told.at("carol");
    EXPECT_LE(times.first_try.at("carol"), told_at + bound)
        << "carol was told " << bound << " s at t=" << told_at;
    const auto carol = spool_bodies("carol", "alice-psyche");
    ASSERT_EQ(carol.size(), 2u);
    EXPECT_EQ(carol[1], "re: q-carol");
    EXPECT_TRUE(log_has("[LINE] a commune drop waits in line behind 2 entries"));
    std::vector<json> commune_runs;
    for (auto& c : calls_of("resume"))
        if (c["stdin"].get<std::string>().find("<EVENT type=\"commune\"") != std::string::npos)
            commune_runs.push_back(c);
    ASSERT_EQ(commune_runs.size(), 1u);
    EXPECT_EQ(commune_runs[0].value("carried", std::string()).find("q-bob"), std::string::npos);
    const std::string log = log_text();
    EXPECT_LT(log.find("[LINE] first try of the message from carol"),
              log.find("[FILE-DROP] consumed kind=commune"));
}

// A pulse fails its tries, its recovery's fresh starts fail, and so does
// the fresh start after it is dropped. A message that came in meanwhile
// waited behind the failing pulse (whose turns are in the session): its
// sender is told so, as behind a failing message, before the pulse's
// recovery, and the message is answered once the pulse is dropped, in a
// session that carries nothing of the pulse.
TEST_F(WrapperProcess, DroppedPulseLeavesNoTextInTheNextMessagesRun) {
    setup_psyche();
    const json failed = {{"text", "API Error: 500 Internal server error"}, {"exit", 1}};
    json resumes = json::array();
    for (std::uint32_t i = 0; i < kMaxRunTries; ++i) resumes.push_back(failed);
    resumes.push_back({{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}});
    script({{"claude:init", json::array({{{"text", "ready"}}, failed})},
            {"claude:resume", resumes},
            {"qcz", json::array({failed})}});
    auto wrapper = start_wrapper("1");
    ASSERT_TRUE(wait_log("[RETRY] pulse failed (try 1/"));
    const std::string first_session = calls_of("init").at(0)["args"][2];
    send("alice-psyche", "bob", "q-bob");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("bob", "alice-psyche").empty(); },
                                 std::chrono::seconds(120)));
    ASSERT_TRUE(test::wait_until([&] { return spool_bodies("bob", "alice-psyche").size() >= 2; }));
    ASSERT_TRUE(end_by_ready(wrapper));
    const auto bob = spool_bodies("bob", "alice-psyche");
    ASSERT_EQ(bob.size(), 2u);
    EXPECT_EQ(bob[0].rfind("Your message to alice-psyche (\u201Cq-bob\u201D) waits behind 1 earlier "
                           "message with no answer yet (last failure: API Error: 500",
                           0),
              0u)
        << bob[0];
    EXPECT_NE(bob[0].find("Its first try comes within "), std::string::npos) << bob[0];
    EXPECT_EQ(bob[1], "re: q-bob");
    const std::string log = log_text();
    const auto told = log.find("[RETRY] telling bob that its message waits behind one not answered yet");
    ASSERT_NE(told, std::string::npos);
    EXPECT_LT(told, log.find("[RETRY] the pulse failed " + std::to_string(kMaxRunTries) + " times"));
    EXPECT_LT(told, log.find("[RETRY] pulse dropped after "));
    EXPECT_TRUE(log_has("[RETRY] pulse dropped after "));
    EXPECT_TRUE(log_has("which holds the dropped pulse, for a fresh one"));
    // Every fresh start after the first failed.
    const auto inits = calls_of("init");
    ASSERT_GE(inits.size(), 3u);
    bool ran = false;
    for (auto& c : calls_of("resume")) {
        if (c["stdin"].get<std::string>().find("q-bob") == std::string::npos) continue;
        ran = true;
        EXPECT_NE(c["args"][2], first_session);
        EXPECT_EQ(c.value("carried", std::string()).find("]\nPULSE_TRIGGER"), std::string::npos)
            << c.value("carried", std::string());
    }
    EXPECT_TRUE(ran);
}

namespace kept_lists {

// The files of the Psyche's perch named `prefix` followed by anything.
std::vector<fs::path> files_named(const std::string& prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(perch_dir("alice-psyche"))) {
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    }
    return out;
}

}  // namespace kept_lists

// A message list that cannot be read (here: one byte that is not UTF-8) is
// never taken for a missing one and written over: it is kept beside the
// original name, and one log line names it.
TEST_F(WrapperProcess, UnreadableMessageListsAreKeptAsideNotWrittenOver) {
    setup_psyche();
    const std::string pending = "{\"queue\":[{\"message\":\"q-old\xff\",\"tries\":0}],\"unanswered\":[]}\n";
    const std::string handed = "{\"messages\":[\"h-old\xfe\"]}\n";
    test::write_file(pending_messages_path("alice-psyche"), pending);
    test::write_file(handed_over_path("alice-psyche"), handed);
    script({{"init", json::array({{{"text", "ready"}}})},
            {"resume", json::array({{{"text", "[[REPLY]]re: {msg}[[/REPLY]]"}}})}});

    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("pending-messages.json is not UTF-8 text; kept it as pending-messages.json.bad-"));
    ASSERT_TRUE(wait_log("handed-over.json is not UTF-8 text; kept it as handed-over.json.bad-"));
    send("alice-psyche", "bob", "q-new");
    ASSERT_TRUE(test::wait_until([&] { return !spool_bodies("bob", "alice-psyche").empty(); }));
    ASSERT_TRUE(end_by_ready(wrapper));

    const auto pending_kept = kept_lists::files_named("pending-messages.json.bad-");
    const auto handed_kept = kept_lists::files_named("handed-over.json.bad-");
    ASSERT_EQ(pending_kept.size(), 1u);
    ASSERT_EQ(handed_kept.size(), 1u);
    EXPECT_EQ(test::read_file(pending_kept.front()), pending);
    EXPECT_EQ(test::read_file(handed_kept.front()), handed);
}

// The inner poll adds each printed message to the hand-over file: one it
// cannot read is kept aside first, never replaced by the new message alone.
TEST_F(WrapperProcess, InnerPollKeepsAnUnreadableHandOverFileAside) {
    setup_psyche();
    const std::string handed = "{\"messages\":[\"h-old\xfe\"]}\n";
    test::write_file(handed_over_path("alice-psyche"), handed);
    send("alice-psyche", "bob", "q-x");
    test::RunOptions o = opts();
    o.env["ROOK_UNDER_WRAPPER"] = "1";
    const auto r = test::run_rook({"poll", "alice-psyche", "listen", "--psyche", "--once"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("q-x"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("handed-over.json is not UTF-8 text; kept it as handed-over.json.bad-"),
              std::string::npos)
        << r.err;
    const auto kept = kept_lists::files_named("handed-over.json.bad-");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(kept.front()), handed);
    EXPECT_EQ(read_handed_over("alice-psyche", nullptr), std::vector<std::string>{r.out});
}

// Two waiting messages of 9 MiB each make a list file of about 19 MB: it
// is read back whole, and the next message joins them.
TEST_F(WrapperProcess, LargeMessageListIsReadBackWhole) {
    setup_psyche();
    env_["ROOK_TEST_RETRY_BACKOFF_MS"] = "600000";
    test::write_file(outage(), "");
    const std::string big_a(9u << 20, 'a');
    const std::string big_b(9u << 20, 'b');
    std::deque<PendingMessage> queue{{big_a + "\n", 0}, {big_b + "\n", 0}};
    test::write_file(pending_messages_path("alice-psyche"), render_pending_messages(queue, {}));
    ASSERT_GT(fs::file_size(pending_messages_path("alice-psyche")), 18'000'000u);

    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("2 message(s) waiting from an earlier wrapper of this Psyche"));
    send("alice-psyche", "bob", "q-bob");
    ASSERT_TRUE(test::wait_until([&] { return pending_text().find("q-bob") != std::string::npos; }));
    ASSERT_TRUE(end_by_ready(wrapper));

    const auto lists = parse_pending_messages(pending_text());
    ASSERT_TRUE(lists);
    ASSERT_EQ(lists->queue.size(), 3u);
    EXPECT_EQ(lists->queue[0].message, big_a + "\n");
    EXPECT_EQ(lists->queue[1].message, big_b + "\n");
    EXPECT_TRUE(kept_lists::files_named("pending-messages.json.bad-").empty());
}

// A try count beyond 32 bits is no small count: the message has been tried
// at least as often as any count can say, and it is dropped without
// another run.
TEST_F(WrapperProcess, TryCountBeyondItsRangeIsNotReadModulo) {
    setup_psyche();
    test::write_file(outage(), "");
    test::write_file(pending_messages_path("alice-psyche"),
                     "{\"queue\":[{\"message\":\"q-old\\n\",\"tries\":4294967297}],\"unanswered\":[]}");
    auto wrapper = start_wrapper("30");
    ASSERT_TRUE(wait_log("[RETRY] message dropped after 4294967295 tries without an answer"));
    ASSERT_TRUE(end_by_ready(wrapper));
    std::size_t runs_of_it = 0;
    for (auto& c : calls_of("resume"))
        if (c["stdin"].get<std::string>().find("q-old") != std::string::npos) ++runs_of_it;
    EXPECT_EQ(runs_of_it, 0u);
}

}  // namespace
}  // namespace rook::wrapper
