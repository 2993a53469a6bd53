/*
 * Checks how an assistant's summary of a session becomes echo commune events, first in pieces and
 * then as a whole. The early tests cover the envelope, the order of deliveries, the extraction of
 * briefs from a run's output, and the command and prompt. The later ones start the real handler
 * command with a fake assistant found through PATH. They share a temporary home with a perch
 * record, a cursor file and a transcript folder, script the assistant's answer, and then read its
 * recorded calls, the spools, the cursor and the wrapper log.
 */
#include "live/wrapper/echo_commune.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using wrapper::ExcerptSource;

TEST(ComposeEchoCommune, AttributesInOrderAndEverythingEscaped) {
    const Stamp full{"m", "p", "main", "abc", "s"};
    EXPECT_EQ(wrapper::compose_echo_commune("foo-psyche", "2026-05-14T12:00:00+00:00", full,
                                            "Brief", "hello"),
              "<EVENT type=\"echo_commune\" from=\"foo-psyche\" "
              "timestamp=\"2026-05-14T12:00:00+00:00\" machine=\"m\" project=\"p\" "
              "branch=\"main\" head_sha=\"abc\" head_subject=\"s\" note=\"Brief\">hello</EVENT>");

    // An absent branch or commit field drops the whole attribute instead of leaving it empty, so
    // `note` follows `project` directly.
    const Stamp bare{"m", "p", std::nullopt, std::nullopt, std::nullopt};
    // The body holds a closing tag of its own. It has to come out as entities, or the brief could
    // end its envelope early and the rest would be read as something else.
    const std::string env = wrapper::compose_echo_commune("x-psyche", "t", bare, "a\"b",
                                                          "a & <c> \"q\"\nnext </EVENT>");
    EXPECT_EQ(env,
              "<EVENT type=\"echo_commune\" from=\"x-psyche\" timestamp=\"t\" machine=\"m\" "
              "project=\"p\" note=\"a&quot;b\">a &amp; &lt;c&gt; &quot;q&quot;<br>next "
              "&lt;/EVENT&gt;</EVENT>");
    EXPECT_EQ(wrapper::kEchoCommuneNote.size(), 33u);
}

// The defaulted comparison covers target, sender and body together, so comparing two vectors also
// checks the order. No sender differs from an empty one.
struct Delivery {
    std::string target;
    std::optional<std::string> sender;  // none: anonymous
    std::string body;
    bool operator==(const Delivery&) const = default;
};

// Both kinds of delivery go into one list, which keeps their order relative to each other. The
// views are copied into strings because the text they point to need not outlive the call.
class Recorder final : public wrapper::CommuneDeliverer {
  public:
    void deliver_to_psyche(std::string_view target, std::string_view body) override {
        got.push_back({std::string(target), std::nullopt, std::string(body)});
    }
    void deliver_to_self(std::string_view target, std::string_view sender,
                         std::string_view body) override {
        got.push_back({std::string(target), std::string(sender), std::string(body)});
    }
    std::vector<Delivery> got;
};

TEST(DispatchCommuneMarkers, PsycheFirstThenSelfForEachBrief) {
    const Stamp st{"m", "agent_project", "main", "abc", "s"};
    // Builds the expected bodies with the composer whose exact text is checked above, so this test
    // is left with who receives what and when.
    auto env = [&](const std::string& body) {
        return wrapper::compose_echo_commune("agent-psyche", "TS", st, wrapper::kEchoCommuneNote,
                                             body);
    };
    struct Case {
        const char* name;
        std::vector<std::string> contents;
        bool forward;
        std::vector<Delivery> expected;
    };
    // With two briefs both copies of the first go out before the second begins. In `empty passed
    // over` the list is an empty string, a space and an empty string: only zero length is skipped,
    // so the space still goes out as a brief.
    const Case cases[] = {
        {"one brief", {"hello"}, false, {{"agent-psyche", std::nullopt, env("hello")}}},
        {"forwarded",
         {"hello"},
         true,
         {{"agent-psyche", std::nullopt, env("hello")}, {"agent", "agent-psyche", env("hello")}}},
        {"two forwarded",
         {"first", "second"},
         true,
         {{"agent-psyche", std::nullopt, env("first")},
          {"agent", "agent-psyche", env("first")},
          {"agent-psyche", std::nullopt, env("second")},
          {"agent", "agent-psyche", env("second")}}},
        {"empty passed over", {"", " ", ""}, false, {{"agent-psyche", std::nullopt, env(" ")}}},
        {"only empty", {""}, true, {}},
        {"none", {}, true, {}},
    };
    for (const auto& c : cases) {
        Recorder r;
        const auto n = wrapper::dispatch_commune_markers("agent", "agent-psyche", c.contents, "TS",
                                                         st, c.forward, r);
        EXPECT_EQ(r.got, c.expected) << c.name;
        // The return value counts briefs and not deliveries: `two forwarded` records four
        // deliveries but returns 2.
        std::size_t briefs = 0;
        for (const auto& content : c.contents) briefs += content.empty() ? 0 : 1;
        EXPECT_EQ(n, briefs) << c.name;
    }
    // The sender is made from the Self id, whatever the Psyche target is.
    Recorder r;
    wrapper::dispatch_commune_markers("agent", "elsewhere", {"x"}, "TS", st, true, r);
    ASSERT_EQ(r.got.size(), 2u);
    EXPECT_EQ(r.got[0].target, "elsewhere");
    EXPECT_NE(r.got[0].body.find("from=\"agent-psyche\""), std::string::npos);
    EXPECT_EQ(r.got[1].sender, "agent-psyche");
}

TEST(BriefsFromRun, OnlyAnAnswerThatIsNoErrorCounts) {
    struct Case {
        const char* name;
        int exit_code;
        std::string out;
        std::vector<std::string> briefs;
    };
    // A non-zero exit and a set `is_error` each suffice to discard the markers, whatever `subtype`
    // says. Output that is not JSON is searched for markers directly, as the last case shows. In
    // the raw strings `\n` is a JSON escape, so it becomes a real newline only when the answer is
    // parsed.
    const Case cases[] = {
        {"two briefs",
         0,
         R"({"type":"result","is_error":false,"result":"a [[COMMUNE]]one[[/COMMUNE]] b [[COMMUNE]]two\nlines[[/COMMUNE]]"})",
         {"one", "two\nlines"}},
        {"other markers ignored",
         0,
         R"({"is_error":false,"result":"[[REPLY]]r[[/REPLY]][[COMMUNE]]c[[/COMMUNE]]"})",
         {"c"}},
        {"no markers", 0, R"({"is_error":false,"result":"nothing new"})", {}},
        {"failed request",
         1,
         R"({"is_error":true,"result":"API Error: 500 [[COMMUNE]]x[[/COMMUNE]]"})",
         {}},
        {"error flagged on exit 0",
         0,
         R"({"subtype":"success","is_error":true,"result":"[[COMMUNE]]x[[/COMMUNE]]"})",
         {}},
        {"non-zero exit", 2, R"({"is_error":false,"result":"[[COMMUNE]]x[[/COMMUNE]]"})", {}},
        {"nothing printed", 0, "", {}},
        {"plain text answer", 0, "[[COMMUNE]]x[[/COMMUNE]]\n", {"x"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrapper::briefs_from_run(c.exit_code, c.out), c.briefs) << c.name;
    }
}

TEST(BuildEchoCommand, FifteenOptionsAndTheRecursionGuard) {
    const auto cmd = wrapper::build_echo_command(
        "/home/t/psyches/tracked", "/home/t/psyches/tracked", "/cfg/projects/-work-app");
    EXPECT_EQ(cmd.program, "claude");
    EXPECT_EQ(cmd.cwd, fs::path("/home/t/psyches/tracked"));
    // The fifteen are counted as arguments, with option values included. The list of tools is a
    // single argument despite its spaces, and splitting it would change what the option receives.
    EXPECT_EQ(cmd.args,
              (std::vector<std::string>{
                  "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                  "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                  "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                  "/home/t/psyches/tracked", "--add-dir", "/cfg/projects/-work-app"}));
    // The session id is taken out so that the assistant does not inherit the caller's, while the
    // two variables below mark its environment and that of whatever it starts in turn.
    EXPECT_EQ(cmd.unset_env, (std::vector<std::string>{"ROOK_SESSION_ID"}));
    EXPECT_EQ(cmd.set_env,
              (std::vector<std::pair<std::string, std::string>>{{"ROOK_ECHO_COMMUNE", "1"},
                                                                 {"ROOK_PSYCHE_RUN", "1"}}));
}

TEST(EchoPrompt, NamesTheExcerptOrSaysWhyThereIsNone) {
    wrapper::ExcerptOutcome ok;
    ok.source = ExcerptSource::Ok;
    ok.excerpt = "/t/echo-input-5.jsonl";
    ok.stats.lines = 3;
    const auto p = wrapper::echo_prompt("alice", ok);
    EXPECT_NE(p.find("/t/echo-input-5.jsonl"), std::string::npos);
    EXPECT_NE(p.find("[[COMMUNE]]"), std::string::npos);
    EXPECT_NE(p.find("[[/COMMUNE]]"), std::string::npos);
    EXPECT_NE(p.find("final message"), std::string::npos);
    // Either failure puts its tag in the prompt and leaves out an excerpt name, so the assistant
    // is not sent to a file that was not made.
    for (auto source : {ExcerptSource::Missing, ExcerptSource::IoErr}) {
        wrapper::ExcerptOutcome none;
        none.source = source;
        none.transcript_dir = "/cfg/projects/-w";
        const auto q = wrapper::echo_prompt("alice", none);
        EXPECT_NE(q.find(std::string(wrapper::excerpt_tag(source))), std::string::npos);
        EXPECT_EQ(q.find("echo-input-"), std::string::npos);
    }
}

// The handler as the wrapper starts it, with the fake assistant on PATH as
// `claude`, recording each call and answering from a script.
class EchoCommuneHandler : public TempHomeTest {
  protected:
    // Lays out what the handler looks up: the fake under the name `claude`, the perch record with
    // the session id and project directory, the cursor, and the folder for transcripts. The
    // transcript itself is left to each test, since its absence is one of the cases.
    EchoCommuneHandler() {
        fs::create_directories(bin_);
        fs::create_directories(project_);
        fs::create_symlink(helper_path("fake_assistant"), bin_ / "claude");
        fs::create_directories(perch_dir("alice"));
        write_file(info_file("alice"),
                   InfoJson::create("alice", "listen", 1, kSession, PerchState::Live, std::nullopt,
                                    project_.string())
                       .to_json());
        // 1713600000 is 2024-04-20T08:00:00Z. A transcript entry stamped 07:00:00 that day is
        // therefore older than the cursor, and one stamped 08:00:10 is newer.
        write_file(last_commune_epoch_path("alice"), "1713600000");
        fs::create_directories(transcript_dir());
    }

    static constexpr const char* kSession = "0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab";

    // Follows from both the configuration root and the encoded project path, so it matches the
    // handler's folder only while `run` passes the same `config_` and the perch records the same
    // `project_`.
    fs::path transcript_dir() const { return config_ / "projects" / encode_project_path(project_); }

    // One run of the handler whose summarising run answers `answer` (an
    // answer object of the fake assistant's script).
    ProcResult run(std::vector<std::string> args, const nlohmann::json& answer) {
        write_file(script_, nlohmann::json::array({answer}).dump());
        // Removed before each run so that `calls()` afterwards speaks only of this one, also when
        // the handler stops before it starts the assistant.
        fs::remove(calls_);
        RunOptions opts;
        opts.cwd = project_;
        // The fixture's directory comes first, so the fake is found before a `claude` installed on
        // the machine; the rest of PATH stays usable.
        opts.env["PATH"] = bin_.string() + ":" + std::getenv("PATH");
        opts.env["FAKE_ASSISTANT_CALLS"] = calls_.string();
        opts.env["FAKE_ASSISTANT_SCRIPT"] = script_.string();
        opts.env["CLAUDE_CONFIG_DIR"] = config_.string();
        // A foreign session id, planted so that a test can see it missing from the assistant's
        // environment.
        opts.env["ROOK_SESSION_ID"] = "someone-else";
        opts.env["ROOK_ECHO_COMMUNE"] = std::nullopt;
        args.insert(args.begin(), "_echo-commune");
        return run_rook(args, opts);
    }

    // The recorded calls of the fake assistant.
    std::vector<nlohmann::json> calls() {
        std::vector<nlohmann::json> out;
        for (const auto& line : complete_lines(calls_)) out.push_back(nlohmann::json::parse(line));
        return out;
    }

    // A peek that fails gives an empty list.
    std::vector<SpoolRow> rows(const std::string& id) {
        return peek_all(id, rookery_dir()).value_or(std::vector<SpoolRow>{});
    }

    // These initialisers run after the base class is built, so `home()` is ready, and before the
    // constructor's body, which already uses the paths.
    fs::path bin_ = home() / "bin";
    fs::path calls_ = home() / "calls.jsonl";
    fs::path script_ = home() / "script.json";
    fs::path project_ = home() / "work" / "my_app";
    fs::path config_ = home() / "claude-config";
};

// The error flag and the exit code are set separately so that tests can make them disagree, while
// `subtype` stays `success` throughout.
nlohmann::json answer_with(const std::string& result, bool is_error = false, int exit_code = 0) {
    return {
        {"json",
         {{"type", "result"}, {"subtype", "success"}, {"is_error", is_error}, {"result", result}}},
        {"exit", exit_code}};
}

TEST_F(EchoCommuneHandler, DeliversEachBriefAndMovesTheCursor) {
    const std::string kept1 =
        R"({"timestamp":"2024-04-20T08:00:10Z","type":"user","message":{"content":"fix the build"}})";
    const std::string kept2 =
        R"({"timestamp":"2024-04-20T08:00:20Z","type":"assistant","message":{"content":[{"type":"text","text":"done"}]}})";
    // The first entry is an hour older than the cursor and the third holds only a tool result; the
    // two named ones are newer and carry text.
    write_file(
        transcript_dir() / (std::string(kSession) + ".jsonl"),
        R"({"timestamp":"2024-04-20T07:00:00Z","type":"user","message":{"content":"old"}})"
        "\n" +
            kept1 + "\n" +
            R"({"timestamp":"2024-04-20T08:00:15Z","type":"user","message":{"content":[{"type":"tool_result"}]}})"
            "\n" +
            kept2 + "\n");
    // The handler stamps the cursor at some moment of its run, so the times taken before and after
    // serve as its bounds. They are whole seconds, and equality is allowed.
    const int64_t before = unix_now();
    auto r = run({"--forward-to-self", kSession, "alice", "alice-psyche"},
                 answer_with("[[COMMUNE]]built it[[/COMMUNE]]\n[[COMMUNE]]shipped[[/COMMUNE]]"));
    const int64_t after = unix_now();
    EXPECT_EQ(r.exit_code, 0) << r.err;

    // The run: its options, where it ran, its environment, its prompt.
    const auto made = calls();
    ASSERT_EQ(made.size(), 1u);
    const auto& call = made[0];
    EXPECT_EQ(call["args"].get<std::vector<std::string>>(),
              (std::vector<std::string>{
                  "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                  "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                  "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                  tracked_root().string(), "--add-dir", transcript_dir().string()}));
    EXPECT_EQ(call["program"], "claude");
    EXPECT_EQ(call["cwd"], tracked_root().string());
    EXPECT_EQ(call["env"].value("ROOK_ECHO_COMMUNE", ""), "1");
    EXPECT_EQ(call["env"].value("ROOK_PSYCHE_RUN", ""), "1");
    // The handler itself was started with `someone-else` in this variable, so its absence here
    // shows that the removal reached the real process.
    EXPECT_FALSE(call["env"].contains("ROOK_SESSION_ID"));
    // The prompt arrives on standard input and not among the arguments compared above.
    const std::string prompt = call["stdin"];
    const auto named = prompt.find(tracked_root().string() + "/echo-input-");
    EXPECT_NE(named, std::string::npos) << prompt;
    // The excerpt does not outlive the run.
    for (const auto& e : fs::directory_iterator(tracked_root())) {
        EXPECT_FALSE(e.path().filename().string().starts_with("echo-input-")) << e.path();
    }

    auto psyche = rows("alice-psyche");
    auto self = rows("alice");
    ASSERT_EQ(psyche.size(), 2u);
    ASSERT_EQ(self.size(), 2u);
    // Each brief reaches both spools with the same body. The Psyche's row has no sender, while the
    // Self's copy is signed by the Psyche. The project attribute is the last part of the
    // directory, `my_app` for `work/my_app`.
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(psyche[i].from_id, "");
        EXPECT_EQ(self[i].from_id, "alice-psyche");
        EXPECT_EQ(self[i].body, psyche[i].body);
        EXPECT_TRUE(
            psyche[i].body.starts_with("<EVENT type=\"echo_commune\" from=\"alice-psyche\""));
        EXPECT_NE(psyche[i].body.find(" project=\"my_app\""), std::string::npos) << psyche[i].body;
    }
    EXPECT_TRUE(psyche[0].body.ends_with(">built it</EVENT>"));
    EXPECT_TRUE(psyche[1].body.ends_with(">shipped</EVENT>"));

    const int64_t cursor = std::stoll(read_file(last_commune_epoch_path("alice")));
    EXPECT_GE(cursor, before);
    EXPECT_LE(cursor, after);
    // A delivery also leaves the Self's id in the project's own file; the next test expects that
    // file to be absent while nothing has been delivered.
    EXPECT_NE(read_file(project_ / ".claude" / "LIVE_AGENT_IDS.json").find("\"alice\""),
              std::string::npos);
}

TEST_F(EchoCommuneHandler, TheCursorStaysUnlessAnExcerptWasSummarisedAndDelivered) {
    write_file(transcript_dir() / (std::string(kSession) + ".jsonl"),
               R"({"timestamp":"2024-04-20T08:00:10Z","type":"user","message":{"content":"x"}})"
               "\n");
    struct Case {
        const char* name;
        nlohmann::json answer;
    };
    // All cases run against the same spool and cursor, so a single stray delivery or cursor write
    // would also fail the cases after it.
    const Case cases[] = {
        {"failed model request", answer_with("API Error: 529 overloaded", true, 1)},
        {"failed run with markers", answer_with("[[COMMUNE]]x[[/COMMUNE]]", false, 1)},
        {"error flagged", answer_with("[[COMMUNE]]x[[/COMMUNE]]", true)},
        {"no briefs", answer_with("nothing worth telling")},
        {"empty brief", answer_with("[[COMMUNE]][[/COMMUNE]]")},
        {"no output", nlohmann::json::object()},
    };
    for (const auto& c : cases) {
        auto r = run({kSession, "alice", "alice-psyche"}, c.answer);
        // The handler exits with 0 even when the assistant failed, so its exit code does not tell
        // whether a brief went out.
        EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
        // Shows that the assistant was really asked; otherwise an unchanged cursor could just mean
        // that the handler had stopped earlier.
        EXPECT_EQ(calls().size(), 1u) << c.name;
        EXPECT_TRUE(rows("alice-psyche").empty()) << c.name;
        EXPECT_EQ(read_file(last_commune_epoch_path("alice")), "1713600000") << c.name;
        EXPECT_FALSE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json")) << c.name;
    }

    // Without a transcript the run is told why; a brief still goes out, and
    // the cursor stays where it was.
    fs::remove(transcript_dir() / (std::string(kSession) + ".jsonl"));
    auto r = run({"--force", kSession, "alice", "alice-psyche"},
                 answer_with("[[COMMUNE]]from memory[[/COMMUNE]]"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(calls().size(), 1u);
    EXPECT_NE(calls()[0]["stdin"].get<std::string>().find("missing-transcript"), std::string::npos);
    EXPECT_EQ(rows("alice-psyche").size(), 1u);
    // This run was started without `--forward-to-self`, so the Self's spool stays empty although
    // the Psyche received a brief.
    EXPECT_TRUE(rows("alice").empty());
    EXPECT_EQ(read_file(last_commune_epoch_path("alice")), "1713600000");
}

// At most one echo commune per Self runs at a time: a request while one
// runs is dropped with a line in the wrapper log, where the handler's
// diagnostics and a failed run's reason also go (its own standard streams
// lead nowhere when the wrapper starts it detached).
TEST_F(EchoCommuneHandler, OneAtATimeAndItsTroublesReachTheWrapperLog) {
    const fs::path gate = home() / "hold";
    // The gate has to exist before the handler starts, or the first run could finish before the
    // competing requests are made.
    write_file(gate, "");
    // Written by hand because `run` waits for the handler to end and would also delete the record
    // of calls that the wait below relies on.
    write_file(script_, nlohmann::json::array({{{"json", {{"type", "result"}, {"is_error", false},
                                                           {"result", "[[COMMUNE]]one[[/COMMUNE]]"}}},
                                                {"hold_while", gate.string()}}})
                            .dump());
    BackgroundProcess::Options bg;
    bg.cwd = project_;
    bg.env["PATH"] = bin_.string() + ":" + std::getenv("PATH");
    bg.env["FAKE_ASSISTANT_CALLS"] = calls_.string();
    bg.env["FAKE_ASSISTANT_SCRIPT"] = script_.string();
    bg.env["CLAUDE_CONFIG_DIR"] = config_.string();
    bg.env["ROOK_ECHO_COMMUNE"] = std::nullopt;
    auto running = BackgroundProcess::rook({"_echo-commune", kSession, "alice", "alice-psyche"}, bg);
    // A recorded call proves that the first handler has reached the assistant and is held there.
    // Requests sent earlier might win the turn themselves.
    ASSERT_TRUE(wait_until([&] { return calls().size() == 1; }));

    RunOptions opts;
    opts.cwd = project_;
    opts.env = bg.env;
    for (int i = 0; i < 3; ++i) {
        auto again = run_rook({"_echo-commune", "--force", kSession, "alice", "alice-psyche"}, opts);
        EXPECT_EQ(again.exit_code, 0) << again.err;
    }
    // None of the three requests reached the assistant, so `--force` does not get round the limit
    // of one at a time.
    EXPECT_EQ(calls().size(), 1u);
    // Must come before the wait, since the running handler cannot end while its assistant is held.
    fs::remove(gate);
    ASSERT_TRUE(running.wait_exit());
    EXPECT_EQ(rows("alice-psyche").size(), 1u);
    const std::string log = read_file(psyche_wrapper_log_file("alice"));
    std::size_t dropped = 0;
    // The first search wants the full sentence with `(forced)`; the later ones look for its
    // opening words from one character past the last match, so each line is counted once.
    for (auto at = log.find("is already running; this request (forced) is dropped");
         at != std::string::npos; at = log.find("is already running", at + 1)) {
        ++dropped;
    }
    EXPECT_EQ(dropped, 3u) << log;
    EXPECT_NE(log.find("] [echo-commune pid="), std::string::npos) << log;

    // Starts after the first handler has exited and is not dropped, so the turn was given back.
    // The text of the failed answer then shows up quoted in the log.
    auto failed = run({kSession, "alice", "alice-psyche"},
                      answer_with("API Error: 529 overloaded", true, 1));
    EXPECT_EQ(failed.exit_code, 0) << failed.err;
    EXPECT_NE(read_file(psyche_wrapper_log_file("alice"))
                  .find("[echo-commune] failed run said:\n>>>  API Error: 529 overloaded"),
              std::string::npos);
}

TEST_F(EchoCommuneHandler, FindsTheTranscriptOfASessionStartedInAnotherDirectory) {
    // The Self's session started in a subdirectory of its project (or was
    // resumed from another one): the host keeps the transcript in the folder
    // of that first directory, not of the perch's recorded cwd.
    const fs::path started_in = config_ / "projects" / encode_project_path(project_ / "src" / "lib");
    fs::create_directories(started_in);
    write_file(started_in / (std::string(kSession) + ".jsonl"),
               R"({"timestamp":"2024-04-20T08:00:10Z","type":"user","message":{"content":"x"}})"
               "\n");
    // Another session's file in the expected folder is not taken for it.
    write_file(transcript_dir() / "11111111-2222-4333-8444-555555555555.jsonl", "");
    auto r = run({kSession, "alice", "alice-psyche"}, answer_with("[[COMMUNE]]found[[/COMMUNE]]"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(calls().size(), 1u);
    const auto args = calls()[0]["args"].get<std::vector<std::string>>();
    // The last argument is the value of the second `--add-dir`. It has to be the folder where the
    // transcript was found, not the one derived from the recorded project directory.
    EXPECT_EQ(args.back(), started_in.string());
    const std::string prompt = calls()[0]["stdin"];
    EXPECT_EQ(prompt.find("missing-transcript"), std::string::npos) << prompt;
    EXPECT_NE(prompt.find("/echo-input-"), std::string::npos) << prompt;
    EXPECT_EQ(rows("alice-psyche").size(), 1u);
}

TEST_F(EchoCommuneHandler, RefusesIdsThatCouldBecomePathsOrOptions) {
    // Each row spoils one argument and keeps the others valid. The second is a proper UUID behind
    // `../`, so a check that merely finds a UUID somewhere in the text would let it through.
    const std::vector<std::vector<std::string>> refused = {
        {"not-a-uuid", "alice", "alice-psyche"},
        {"../0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab", "alice", "alice-psyche"},
        {kSession, "../alice", "alice-psyche"},
        {kSession, "alice", "alice/psyche"},
    };
    for (const auto& args : refused) {
        auto r = run(args, answer_with("[[COMMUNE]]x[[/COMMUNE]]"));
        // Refused arguments exit with 1, unlike a failed assistant run, which exits with 0.
        EXPECT_EQ(r.exit_code, 1) << args[0] << " " << args[1] << " " << args[2];
        EXPECT_TRUE(r.err.starts_with("[echo-commune] ")) << r.err;
        // The refusal comes before the assistant is started; `run` deleted the earlier record, so
        // an empty list speaks for this row alone.
        EXPECT_TRUE(calls().empty());
    }
    EXPECT_TRUE(rows("alice-psyche").empty());
}

}  // namespace
}  // namespace rook::test
