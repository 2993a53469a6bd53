// The message hooks and `whoami` run as the built program, under a process
// named like the assistant CLI, as the host runs them.

#include "hooks/hooks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/home/perches.h"
#include "common/spool/spool.h"
#include "common/spool/sqlite_conn.h"
#include "common/transport/hook_output.h"
#include "hooks/hook_input.h"
#include "hooks/shown_cut.h"
#include "platform/file_text.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::ProcResult;
using test::RunOptions;
using test::TempHomeTest;

std::string record_prefix(const std::string& id, const std::string& session) {
    return R"({"rook_id":")" + id +
           R"(","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":4242,"session_id":")" +
           session + R"(","state":"live","parent_pid":)";
}

std::string wide_text(std::size_t chars) {
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += "\u00e9";
    return s;
}

TEST(HookInput, SessionIdOfTheTopLevelObjectOnly) {
    struct Case {
        std::string input;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {R"({"session_id":"abc","tool_input":{"content":"x"}})", "abc"},
        // A byte-order mark in front is read past; anywhere else it is no JSON.
        {"\xEF\xBB\xBF" R"({"session_id":"abc"})", "abc"},
        {" \xEF\xBB\xBF" R"({"session_id":"abc"})", std::nullopt},
        {"\xEF\xBB" R"({"session_id":"abc"})", std::nullopt},
        {R"({"tool_input":{"session_id":"inner","a":[1,{"b":null}]},"session_id":"outer"})",
         "outer"},
        // Malformed after the id, or cut short: no session id at all.
        {R"({"session_id":"abc-123", this is not JSON)", std::nullopt},
        {R"({"session_id":"abc-123")", std::nullopt},
        {R"({"session_id":"abc-123"} trailing)", std::nullopt},
        // The first key counts, also when a later one is given again.
        {R"({"session_id":"first","session_id":"second"})", "first"},
        {R"({"session_id":7,"session_id":"later"})", std::nullopt},
        {R"({"session_id":""})", std::nullopt},
        {R"({"session_id":7})", std::nullopt},
        {R"({"session_id":{"id":"x"}})", std::nullopt},
        {R"([{"session_id":"in-array"}])", std::nullopt},
        {R"("session_id")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
        // Longer than any real session id, or holding a control character.
        {R"({"session_id":")" + std::string(256, 'a') + "\"}", std::string(256, 'a')},
        {R"({"session_id":")" + std::string(257, 'a') + "\"}", std::nullopt},
        {R"({"session_id":"ab\u0001cd"})", std::nullopt},
        {R"({"session_id":"ab\ncd"})", std::nullopt},
        {"{\"session_id\":\"ab\x7f" "cd\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hook_input_session_id(c.input), c.expected) << c.input;
    }
}

TEST(HookAnswer, TheObjectTheHostReads) {
    EXPECT_EQ(
        hook_answer_json("PreToolUse", "a \"b\"\nc"),
        R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"a \"b\"\nc"}})");
    // Bytes that are not UTF-8 cannot break the answer.
    EXPECT_EQ(
        hook_answer_json("UserPromptSubmit", "x\xff"),
        "{\"hookSpecificOutput\":{\"hookEventName\":\"UserPromptSubmit\",\"additionalContext\":"
        "\"x\xef\xbf\xbd\"}}");
    // Byte for byte what the JSON library writes for the same object.
    for (const std::string& context :
         {std::string(), std::string("<tag>\n\"q\" \\ \t\x01\x1f\x7f caf\xC3\xA9 \xE2\x80\x94"),
          std::string("cut \xE2\x82"), std::string(3000, 'x') + "\n"}) {
        nlohmann::ordered_json answer;
        answer["hookSpecificOutput"]["hookEventName"] = "SessionStart";
        answer["hookSpecificOutput"]["additionalContext"] = context;
        EXPECT_EQ(hook_answer_json("SessionStart", context),
                  answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))
            << context;
    }
}

class HooksTest : public TempHomeTest {
  protected:
    // The suite may itself run inside an assistant session.
    test::ScopedEnv no_session_{"ROOK_SESSION_ID", std::nullopt};

    fs::path rookery() const { return home() / "rookery"; }

    // A ready perch whose record is written at run time by the shell between
    // the fake assistant process and `rook`, with that process's pid as the
    // record's parent_pid: the perch belongs to the session that runs the
    // command. `redirect` is the shell's redirection of the command's
    // standard streams (">&-" closes its standard output).
    ProcResult run_in_session(const std::string& perch, const std::vector<std::string>& args,
                              const std::string& stdin_text, const std::string& session = "s-1",
                              const std::string& redirect = "") {
        test::write_file(rookery() / perch / "ready", "");
        std::vector<std::string> argv = {
            "/bin/sh",
            "-c",
            R"(out=$1; pre=$2; shift 2; printf '%s%s}' "$pre" "$PPID" > "$out"; exec "$@" )" +
                redirect,
            "sh",
            (rookery() / perch / "info.json").string(),
            record_prefix(perch, session),
            test::rook_binary().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opts;
        opts.stdin_text = stdin_text;
        return test::run_program(test::helper_path("claude"), argv, opts);
    }

    void spool(const std::string& perch, const std::string& from, const std::string& body,
               bool deferred = false) {
        auto s = deferred ? spool_message_deferred(perch, from, body, rookery())
                          : spool_message(perch, from, body, rookery());
        ASSERT_TRUE(s.ok()) << s.error();
    }

    int64_t pending(const std::string& perch) {
        auto n = pending_count(perch, rookery());
        EXPECT_TRUE(n.ok());
        return n.value_or(-1);
    }
};

// The answer object with the block, exactly as the host receives it.
std::string answer(const std::string& event, const std::string& context) {
    return R"({"hookSpecificOutput":{"hookEventName":")" + event + R"(","additionalContext":)" +
           nlohmann::json(context).dump() + "}}\n";
}

std::string context_of(const std::string& out) {
    auto json = nlohmann::json::parse(out);
    return json.at("hookSpecificOutput").at("additionalContext").get<std::string>();
}

TEST_F(HooksTest, PrintsBlockForTheSessionsPerchAndMarksDelivered) {
    struct Case {
        std::string command, event;
    };
    for (const auto& c :
         {Case{"hook-check", "PreToolUse"}, Case{"hook-prompt", "UserPromptSubmit"}}) {
        SCOPED_TRACE(c.command);
        spool("alpha", "bob", "hi <there>");
        spool("alpha", "beta-psyche", "status & more\nline two", true);
        spool("alpha", "", "anonymous");

        // The record names another session: only the ancestor ties them.
        const auto r =
            run_in_session("alpha", {c.command}, R"({"session_id":"s-fresh","tool_name":"Bash"})");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        const std::string block =
            "<rook_messages>\n"
            "<rook_message from=\"bob\" priority=\"high\">hi &lt;there&gt;</rook_message>\n"
            "<rook_message from=\"beta-psyche\" priority=\"normal\">status &amp; more\nline "
            "two</rook_message>\n"
            "<rook_message from=\"\" priority=\"high\">anonymous</rook_message>\n"
            "</rook_messages>\n\n" +
            std::string(HIGH_PRIORITY_BANNER);
        EXPECT_EQ(r.out, answer(c.event, block));
        EXPECT_EQ(pending("alpha"), 0);

        // Delivered once: the next call has nothing to say.
        const auto again = run_in_session("alpha", {c.command}, "{}");
        EXPECT_EQ(again.exit_code, 0);
        EXPECT_EQ(again.out, "");
    }
}

// A hook started with a standard stream closed: the number is never handed
// to a file the hook opens. With its standard output closed the block
// cannot be written, so the messages stay waiting and nothing else is
// written into any file of the perch; with its standard input closed it
// reads no input and still shows the block.
TEST_F(HooksTest, AClosedStandardStreamIsNeverAFileOfTheHook) {
    const std::string input =
        R"({"session_id":"s-1","hook_event_name":"UserPromptSubmit","prompt":"hi"})";
    struct Case {
        const char* redirect;
        bool shown;
    };
    for (const auto& c : {Case{">&-", false}, Case{">&- 2>&-", false}, Case{"<&-", true}}) {
        SCOPED_TRACE(c.redirect);
        fs::remove_all(rookery() / "alpha");
        // A first message shown the usual way: the drain's lock file exists.
        spool("alpha", "dave", "zero");
        ASSERT_FALSE(run_in_session("alpha", {"hook-prompt"}, input).out.empty());
        spool("alpha", "bob", "one");
        spool("alpha", "carol", "two");
        // Every file of the perch but its database; the record is written
        // afresh by each run's shell.
        const auto kept_files = [&] {
            std::map<std::string, std::string> files;
            for (const auto& e : fs::directory_iterator(rookery() / "alpha")) {
                const std::string name = e.path().filename().string();
                if (e.is_regular_file() && !name.starts_with("spool.db")) {
                    files[name] = test::read_file(e.path());
                    EXPECT_EQ(files[name].find("rook_message"), std::string::npos) << name;
                    if (name == "info.json") files[name] = "";
                }
            }
            return files;
        };
        const auto before = kept_files();
        ASSERT_TRUE(before.contains("spool.lock"));

        const auto r = run_in_session("alpha", {"hook-prompt"}, input, "s-1", c.redirect);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.shown) {
            EXPECT_EQ(context_of(r.out), format_rook_messages({{"bob", "one"}, {"carol", "two"}}));
            EXPECT_EQ(pending("alpha"), 0);
            continue;
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(pending("alpha"), 2);
        EXPECT_EQ(kept_files(), before);
        // Shown, once, by the next hook that can write.
        const auto next = run_in_session("alpha", {"hook-prompt"}, input);
        EXPECT_EQ(context_of(next.out), format_rook_messages({{"bob", "one"}, {"carol", "two"}}));
    }
}

// Inside a sub-agent the host sends the parent's session id with
// "agent_id": a block shown there reaches only the sub-agent. The messages
// stay waiting for the main conversation's next hook.
TEST_F(HooksTest, ASubAgentsHookLeavesTheMessagesToTheMainConversation) {
    const std::vector<std::string> from_subagent = {
        R"({"session_id":"s-1","agent_id":"a1f3","agent_type":"general-purpose",)"
        R"("hook_event_name":"PreToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
        R"({"session_id":"s-1","tool_name":"Read","agent_id":"a2","tool_input":{}})",
        // Unreadable, but naming a sub-agent: left alone.
        R"({"session_id":"s-1","agent_id":"a3","agent_id":)",
        // A byte-order mark in front is read past, as for the session id.
        "\xEF\xBB\xBF" R"({"session_id":"s-1","agent_id":"a4","tool_input":{}})",
    };
    for (const auto& command : {"hook-check", "hook-prompt"}) {
        for (const auto& input : from_subagent) {
            SCOPED_TRACE(std::string(command) + " " + input);
            spool("alpha", "bob", "for the main conversation");
            const auto r = run_in_session("alpha", {command}, input);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(pending("alpha"), 1);
            EXPECT_TRUE(fs::exists(rookery() / "alpha" / ".has-messages"));

            const auto main = run_in_session("alpha", {command}, R"({"session_id":"s-1"})");
            EXPECT_NE(main.out.find("for the main conversation"), std::string::npos) << main.out;
            EXPECT_EQ(pending("alpha"), 0);
        }
    }

    // A main conversation started as a named agent carries agent_type
    // only; "agent_id" inside the tool input or as null is no sub-agent,
    // with a byte-order mark in front or without. Each message is shown
    // once.
    const std::vector<std::string> from_main = {
        R"({"session_id":"s-1","agent_type":"reviewer","tool_name":"Bash"})",
        R"({"session_id":"s-1","tool_input":{"content":"{\"agent_id\":\"x\"}","agent_id":"y"}})",
        R"({"session_id":"s-1","agent_id":null})",
        "\xEF\xBB\xBF" R"({"session_id":"s-1","tool_input":{"agent_id":"y"}})",
        "\xEF\xBB\xBF" R"({"session_id":"s-1","tool_input":{"pattern":"agent_id"}})",
    };
    for (const auto& input : from_main) {
        SCOPED_TRACE(input);
        spool("alpha", "bob", "shown here");
        const auto r = run_in_session("alpha", {"hook-check"}, input);
        const auto at = r.out.find("shown here");
        EXPECT_NE(at, std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("shown here", at + 1), std::string::npos) << r.out;
        EXPECT_EQ(pending("alpha"), 0);
        EXPECT_EQ(run_in_session("alpha", {"hook-check"}, input).out, "");
    }
}

TEST_F(HooksTest, FindsThePerchBySessionIdWithoutAnAssistantAncestor) {
    test::write_file(rookery() / "gamma" / "ready", "");
    test::write_file(rookery() / "gamma" / "info.json", record_prefix("gamma", "sess-42") + "1}");
    spool("gamma", "delta-psyche", "ping");

    RunOptions opts;
    opts.stdin_text = R"({"session_id":"sess-42"})";
    const auto r = test::run_rook({"hook-prompt"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(context_of(r.out),
              "<rook_messages>\n<rook_message from=\"delta-psyche\" "
              "priority=\"normal\">ping</rook_message>\n</rook_messages>\n\n");

    // Another session gets nothing, and nothing of gamma's is touched.
    spool("gamma", "x", "for gamma only");
    opts.stdin_text = R"({"session_id":"sess-other"})";
    const auto other = test::run_rook({"hook-check"}, opts);
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_EQ(other.out, "");
    EXPECT_EQ(pending("gamma"), 1);
}

// A session's hooks remember that it owns no perch; a perch it sets up
// afterwards, new or taken over from an ended session, reaches its next
// hook.
TEST_F(HooksTest, APerchSetUpAfterTheHooksFoundNoneReachesTheNextHook) {
    // `setup` as a session runs it: under its own assistant process.
    auto set_up = [](const std::string& id, const std::string& session) {
        RunOptions opts;
        opts.env["ROOK_SESSION_ID"] = session;
        return test::run_program(test::helper_path("claude"),
                                 {test::rook_binary().string(), "setup", id}, opts);
    };
    for (const std::string id : {"fresh", "taken-over"}) {
        SCOPED_TRACE(id);
        const std::string session = "s-" + id;
        if (id == "taken-over") {
            ASSERT_EQ(set_up(id, "s-ended").exit_code, 0);
        }
        RunOptions hook;
        hook.stdin_text = R"({"session_id":")" + session + R"("})";
        EXPECT_EQ(test::run_rook({"hook-check"}, hook).out, "");
        EXPECT_EQ(test::run_rook({"hook-check"}, hook).out, "");
        EXPECT_NE(test::read_file(rookery() / ".session-cache").find(session + R"(":{"none")"),
                  std::string::npos);

        const auto r = set_up(id, session);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        spool(id, "bob", "welcome");
        const auto shown = test::run_rook({"hook-check"}, hook);
        EXPECT_NE(shown.out.find("welcome"), std::string::npos) << shown.out << shown.err;
        EXPECT_EQ(pending(id), 0);
    }
}

TEST_F(HooksTest, BadOrEmptyInputNeverFailsTheCall) {
    const std::vector<std::string> inputs = {"",
                                             "not json",
                                             "[1,2]",
                                             R"({"session_id":5})",
                                             R"({"session_id":""})",
                                             "{\"session_id\":\"\xff\"}"};
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        // No perch anywhere: quiet success.
        RunOptions opts;
        opts.stdin_text = input;
        const auto lone = test::run_rook({"hook-check"}, opts);
        EXPECT_EQ(lone.exit_code, 0);
        EXPECT_EQ(lone.out, "");
        EXPECT_EQ(lone.err, "");

        // The ancestor still ties the call to its perch.
        spool("alpha", "bob", "msg");
        const auto r = run_in_session("alpha", {"hook-check"}, input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("priority=\\\"high\\\">msg<"), std::string::npos) << r.out;
    }
}

// The home tree is the one failure that stops a hook: it exits 1, which the
// host shows without blocking (2 would block the tool call or erase the
// prompt), and says which directory could not be made, why, and which
// variable chose the home. The Stop hook only says so and ends with 0; the
// sub-agent hooks never use the home tree. A home that is a plain file and
// one below a plain file, each hook as the host runs it.
TEST_F(HooksTest, AHomeThatCannotBeMadeGivesEachHookItsStatusNamingThePath) {
    const fs::path file = home() / "not-a-home";
    const fs::path below = file / "home";
    test::write_file(file, "x");
    const std::string rookery_line = "Failed to create rookery directory " +
                                     (file / "rookery").string() +
                                     ": Not a directory (from TYX_HOME)\n";
    const std::string home_line = "Failed to create TYX_HOME directory " + below.string() +
                                  ": Not a directory (from TYX_HOME)\n";
    struct Case {
        const char* command;
        fs::path home;
        int status;
        std::string err;
    };
    std::vector<Case> cases;
    for (const char* command : {"plugin-session-start", "hook-check", "hook-prompt", "hook-idle"}) {
        cases.push_back({command, file, 1, rookery_line});
        cases.push_back({command, below, 1, home_line});
    }
    cases.push_back({"hook-stop", file, 0,
                     "WARNING: last-seen-version.json cannot be read: " + file.string() +
                         " is not a directory\n"});
    cases.push_back({"hook-stop", below, 0, "WARNING: " + home_line});
    for (const char* command : {"hook-subagent-start", "hook-subagent-stop"}) {
        cases.push_back({command, file, 0, ""});
        cases.push_back({command, below, 0, ""});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.home.string());
        RunOptions opts;
        opts.stdin_text = R"({"session_id":"sess-1","hook_event_name":"Stop"})";
        opts.env["TYX_HOME"] = c.home.string();
        // The Stop hook speaks only in a session a user attends.
        opts.env[std::string(HOST_ATTENDED_ENV)] = "1";
        opts.env[std::string(PSYCHE_RUN_ENV)] = std::nullopt;
        opts.env[std::string(ECHO_COMMUNE_ENV)] = std::nullopt;
        const auto r = test::run_rook({c.command}, opts);
        EXPECT_EQ(r.exit_code, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::is_regular_file(file));
    }
}

TEST_F(HooksTest, AnUnusableSessionIdIsNeverCachedNorRecorded) {
    // Every hook treats such an id as no id at all: the assistant process
    // still ties the call to its perch, and the id reaches no file.
    const fs::path env_file = home() / "session.env";
    test::ScopedEnv env("CLAUDE_ENV_FILE", env_file.string());
    const std::vector<std::string> ids = {std::string(4 << 20, 'x'), std::string(257, 'y'),
                                          "ctl\\u0001id", "line\\nbreak"};
    for (const auto& id : ids) {
        SCOPED_TRACE(id.substr(0, 20));
        const std::string input = R"({"session_id":")" + id + R"(","source":"startup"})";
        for (const char* hook : {"hook-check", "hook-prompt", "hook-idle", "plugin-session-start"}) {
            SCOPED_TRACE(hook);
            spool("alpha", "bob", "msg");
            const auto r = run_in_session("alpha", {hook}, input);
            EXPECT_EQ(r.exit_code, 0) << r.err;
            if (std::string_view(hook).starts_with("hook-") && std::string_view(hook) != "hook-idle") {
                EXPECT_NE(r.out.find("priority=\\\"high\\\">msg<"), std::string::npos) << r.out;
            }
            auto record = read_utf8_file(rookery() / "alpha" / "info.json");
            ASSERT_TRUE(record);
            EXPECT_NE(record->find(R"("session_id":"s-1")"), std::string::npos)
                << record->substr(0, 200);
        }
        const std::string cache = read_utf8_file(rookery() / ".session-cache").value_or("");
        EXPECT_LT(cache.size(), 1000u) << cache.substr(0, 200);
        EXPECT_EQ(cache.find(id.substr(0, 3)), std::string::npos) << cache.substr(0, 200);
        const std::string exports = read_utf8_file(env_file).value_or("");
        EXPECT_EQ(exports.find("ROOK_SESSION_ID"), std::string::npos) << exports.substr(0, 200);
    }
}

TEST_F(HooksTest, NothingWaitingPrintsNothingAndTouchesNoDatabase) {
    const auto r = run_in_session("alpha", {"hook-check"}, R"({"session_id":"s-1"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(rookery() / "alpha" / "spool.db"));

    // A stale flag over an empty spool: nothing printed, flag cleared.
    spool("alpha", "bob", "old");
    ASSERT_TRUE(drain_all("alpha", rookery()).ok());
    ASSERT_TRUE(fs::exists(rookery() / "alpha" / ".has-messages"));
    const auto stale = run_in_session("alpha", {"hook-prompt"}, "{}");
    EXPECT_EQ(stale.out, "");
    EXPECT_FALSE(fs::exists(rookery() / "alpha" / ".has-messages"));
}

TEST_F(HooksTest, MessagesKeptOverAStopOfThePerchStillArrive) {
    spool("alpha", "bob", "first");
    ASSERT_NE(run_in_session("alpha", {"hook-check"}, "{}").out, "");

    // Taken down with a message waiting (the stop removes the flag), then
    // set up again later: the hook still finds the message.
    spool("alpha", "bob", "kept over the stop");
    soft_stop_perch(rookery() / "alpha");
    ASSERT_FALSE(fs::exists(rookery() / "alpha" / ".has-messages"));
    const auto marker = rookery() / "alpha" / ".hook-checked";
    fs::last_write_time(marker, fs::last_write_time(marker) - std::chrono::hours(1));

    const auto r = run_in_session("alpha", {"hook-check"}, "{}");
    EXPECT_NE(r.out.find("kept over the stop"), std::string::npos) << r.out;
    EXPECT_EQ(pending("alpha"), 0);
}

TEST_F(HooksTest, CapDeliversWholeMessagesAndKeepsTheRest) {
    spool("alpha", "bob", wide_text(2000));
    spool("alpha", "bob", std::string(4000, 'a'));
    spool("alpha", "carol", "third " + wide_text(2000));

    const auto first = run_in_session("alpha", {"hook-check"}, "{}");
    EXPECT_EQ(first.exit_code, 0);
    const std::vector<RookMessage> two = {{"bob", wide_text(2000)},
                                          {"bob", std::string(4000, 'a')}};
    // Nothing was cut: the third comes with the next hook, and no note
    // sends the session after it.
    EXPECT_EQ(context_of(first.out), format_rook_messages(two));
    EXPECT_EQ(pending("alpha"), 1);
    EXPECT_TRUE(fs::exists(rookery() / "alpha" / ".has-messages"));

    const auto second = run_in_session("alpha", {"hook-check"}, "{}");
    EXPECT_EQ(context_of(second.out),
              format_rook_messages({{"carol", "third " + wide_text(2000)}}));
    EXPECT_EQ(pending("alpha"), 0);
}

TEST_F(HooksTest, ManyMessagesArriveWholeAndInOrderOverSeveralCalls) {
    constexpr int kCount = 400;
    for (int i = 0; i < kCount; ++i) spool("alpha", "bob", "m" + std::to_string(i));

    std::vector<std::string> seen;
    for (int call = 0; call < 20 && pending("alpha") > 0; ++call) {
        const auto r = run_in_session("alpha", {"hook-check"}, "{}");
        ASSERT_EQ(r.exit_code, 0);
        const auto context = context_of(r.out);
        EXPECT_EQ(context.find("truncated"), std::string::npos);
        EXPECT_LE(context.size(), ROOK_MESSAGES_CAP);
        const std::string open = "priority=\"high\">";
        for (auto at = context.find(open); at != std::string::npos; at = context.find(open, at)) {
            at += open.size();
            seen.push_back(context.substr(at, context.find('<', at) - at));
        }
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(seen[static_cast<std::size_t>(i)], "m" + std::to_string(i));
}

TEST_F(HooksTest, OversizedMessageIsShownCutAtACharacterAndStaysWaiting) {
    // The block keeps its closing tags and banner whole: what is left of
    // the cap for the body ends in the middle of a two-byte character,
    // and the cut moves back to that character's start.
    const std::string head = "<rook_messages>\n<rook_message from=\"bob\" priority=\"high\">";
    const std::string tail =
        "</rook_message>\n</rook_messages>\n\n" + std::string(HIGH_PRIORITY_BANNER);
    const std::size_t room = ROOK_MESSAGES_CAP - head.size() - tail.size();
    const std::string body = std::string(1 - room % 2, 'a') + wide_text(5000);
    spool("alpha", "bob", body);

    const auto r = run_in_session("alpha", {"hook-check"}, "{}");
    EXPECT_EQ(r.exit_code, 0);
    const auto context = context_of(r.out);
    EXPECT_EQ(context, head + body.substr(0, room - 1) + tail + cut_message_note("alpha"));
    EXPECT_TRUE(is_valid_utf8(context));

    // Not marked: `poll` still has it whole. It alone keeps no flag set,
    // so later hook runs do not open the spool for it.
    auto rows = peek_all("alpha", rookery());
    ASSERT_TRUE(rows.ok());
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].body, body);
    EXPECT_FALSE(fs::exists(rookery() / "alpha" / ".has-messages"));
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
}

// The bodies of the EVENT-PART lines of one chunked message, joined.
std::string joined_parts(const std::string& out) {
    std::string body;
    std::size_t at = 0;
    while ((at = out.find("<EVENT-PART ", at)) != std::string::npos) {
        const auto open_end = out.find('>', at) + 1;
        const auto close = out.find("</EVENT-PART>", open_end);
        body += out.substr(open_end, close - open_end);
        at = close;
    }
    return body;
}

TEST_F(HooksTest, OversizedMessageIsShownCutOnceAndThoseBehindItFlow) {
    for (bool deferred : {false, true}) {
        SCOPED_TRACE(deferred ? "deferred" : "not deferred");
        const std::string big = wide_text(20000);
        spool("alpha", "bob", big, deferred);
        spool("alpha", "carol", "behind", deferred);

        const auto first = run_in_session("alpha", {"hook-check"}, "{}");
        const std::string note = cut_message_note("alpha");
        EXPECT_TRUE(context_of(first.out).ends_with(note));
        EXPECT_NE(context_of(first.out).find("from=\"bob\""), std::string::npos);

        // The next runs pass over it: the message behind arrives, then
        // nothing more is shown.
        const auto second = run_in_session("alpha", {"hook-prompt"}, "{}");
        EXPECT_EQ(context_of(second.out), format_rook_messages({{"carol", "behind"}}));
        EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
        EXPECT_EQ(pending("alpha"), 1);
        EXPECT_FALSE(fs::exists(rookery() / "alpha" / ".has-messages"));

        // The note's command, run as written by a shell with the session's
        // $ROOK, writes it whole into a file whose name it prints, and
        // ends, deferred or not: the message (over 30 KB, which the Bash
        // tool would show only as a preview) reaches the Read tool whole.
        const auto open = note.find("Bash tool: ") + 11;
        const std::string command = note.substr(open, note.find(" (one message") - open);
        EXPECT_EQ(command, "f=$(mktemp) && $ROOK poll alpha --once > \"$f\" && echo \"$f\"");
        RunOptions as_bash;
        as_bash.env["ROOK"] = test::rook_binary().string();
        const auto polled = test::run_program("/bin/sh", {"-c", command}, as_bash);
        EXPECT_EQ(polled.exit_code, 0) << polled.err;
        ASSERT_TRUE(polled.out.ends_with("\n")) << polled.out;
        const fs::path written = polled.out.substr(0, polled.out.size() - 1);
        EXPECT_EQ(joined_parts(test::read_file(written)), big);
        fs::remove(written);
        EXPECT_EQ(pending("alpha"), 0);
        EXPECT_FALSE(fs::exists(rookery() / "alpha" / ".shown-cut"));
        EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
    }
}

// A hook cannot record anything on a full disk: it shows only what it could
// mark delivered first, so no run shows the same message again.
TEST_F(HooksTest, OnAFullDiskAHookShowsNothingItCannotMark) {
    test::SmallDisk disk(home(), 2 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    // The perch's record is written while there is room; the runs on the
    // full disk rewrite it in place.
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
    spool("alpha", "bob", "hello");
    {
        auto conn = sql::Connection::open(rookery() / "alpha" / "spool.db");
        ASSERT_TRUE(conn) << conn.error();
        ASSERT_TRUE(conn.value().try_truncate_wal());  // the next write must grow the WAL
    }
    disk.fill();
    for (int run = 0; run < 2; ++run) {
        EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "") << run;
    }
    disk.free_space();
    const auto shown = run_in_session("alpha", {"hook-check"}, "{}");
    ASSERT_FALSE(shown.out.empty()) << shown.err;
    EXPECT_EQ(context_of(shown.out), format_rook_messages({{"bob", "hello"}}));
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
    EXPECT_EQ(pending("alpha"), 0);
}

// Another process holds the spool's write lock (a long write transaction)
// for as long as the hook runs: the hook neither waits for it nor fails. It
// reads what waits, can record nothing (it skips the purge and cannot mark
// what it would show), so it shows nothing, and the message stays waiting,
// flagged, for the next hook, which shows it once the lock is free.
TEST_F(HooksTest, AHookReturnsWhileAnotherProcessHoldsTheWriteLock) {
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
    spool("alpha", "bob", "hello");
    int ready[2];
    int release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        ::close(release[1]);
        auto conn = sql::Connection::open(rookery() / "alpha" / "spool.db");
        if (!conn || !conn.value().exec("BEGIN IMMEDIATE")) ::_exit(2);
        if (::write(ready[1], "r", 1) != 1) ::_exit(3);
        char byte;
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);  // the lock goes with the process
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the holder could not take the lock";
    ::close(ready[0]);

    const auto run = run_in_session("alpha", {"hook-check"}, "{}");
    // Returned while the lock is still held: the holder waits for us.
    EXPECT_EQ(::waitpid(holder, nullptr, WNOHANG), 0);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(pending("alpha"), 1);
    EXPECT_TRUE(fs::exists(rookery() / "alpha" / ".has-messages"));

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto shown = run_in_session("alpha", {"hook-check"}, "{}");
    ASSERT_FALSE(shown.out.empty()) << shown.err;
    EXPECT_EQ(context_of(shown.out), format_rook_messages({{"bob", "hello"}}));
    EXPECT_EQ(pending("alpha"), 0);
}

// However many rows wait after being shown cut, each stays passed over:
// the message behind them arrives at once, and none is shown cut again.
// Rows delivered meanwhile leave the list when it is next written.
TEST_F(HooksTest, EveryWaitingRowShownCutStaysPassedOver) {
    const std::string big = wide_text(5000);
    constexpr int kCut = 300;
    for (int i = 0; i < kCut; ++i) spool("alpha", "bob", big);
    auto rows = peek_all("alpha", rookery());
    ASSERT_TRUE(rows.ok());
    std::vector<int64_t> ids;
    std::string listed;
    for (const auto& row : rows.value()) {
        ids.push_back(row.id);
        listed += std::to_string(row.id) + "\n";
    }
    // What kCut earlier hook runs, each showing one of them cut, leave.
    test::write_file(rookery() / "alpha" / SHOWN_CUT_FILE, listed);
    spool("alpha", "carol", "behind");

    const auto next = run_in_session("alpha", {"hook-prompt"}, "{}");
    ASSERT_FALSE(next.out.empty()) << next.err;
    EXPECT_EQ(context_of(next.out), format_rook_messages({{"carol", "behind"}}));
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");

    const std::vector<int64_t> first_ones(ids.begin(), ids.begin() + 100);
    ASSERT_TRUE(mark_delivered("alpha", first_ones, rookery()).ok());
    spool("alpha", "dave", big);
    const auto cut = run_in_session("alpha", {"hook-check"}, "{}");
    ASSERT_FALSE(cut.out.empty()) << cut.err;
    EXPECT_TRUE(context_of(cut.out).ends_with(cut_message_note("alpha")));
    EXPECT_NE(context_of(cut.out).find("from=\"dave\""), std::string::npos);
    std::vector<int64_t> expected(ids.begin() + 100, ids.end());
    expected.push_back(ids.back() + 2);  // carol's row, then dave's
    EXPECT_EQ(read_shown_cut(rookery() / "alpha"), expected);
}

TEST_F(HooksTest, RunningListenerPrintsARowShownCutWhateverItsCursor) {
    // The listener has read past the first row when a deferred one, too
    // long for the block, is shown cut: it still takes that row, prints it
    // whole and strikes it out of the shown-cut list.
    auto listener = test::BackgroundProcess::rook({"poll", "alpha", "--timeout", "50"});
    spool("alpha", "bob", "first");
    ASSERT_NE(listener.read_line(), std::nullopt) << listener.stderr_text();
    ASSERT_TRUE(test::wait_until([&] { return pending("alpha") == 0; }));

    const std::string big = wide_text(5000);
    spool("alpha", "carol", big, true);
    // A hook that finds the listener draining gives up after a short wait
    // and leaves the row to the next hook, as a session's next tool call.
    ProcResult shown;
    ASSERT_TRUE(test::wait_until([&] {
        shown = run_in_session("alpha", {"hook-check"}, "{}");
        return !shown.out.empty();
    })) << shown.err;
    EXPECT_TRUE(context_of(shown.out).ends_with(cut_message_note("alpha")));

    std::string printed;
    while (joined_parts(printed) != big) {
        auto line = listener.read_line();
        ASSERT_NE(line, std::nullopt) << "printed so far: " << printed;
        printed += *line + "\n";
    }
    EXPECT_TRUE(test::wait_until([&] { return pending("alpha") == 0; }));
    EXPECT_TRUE(test::wait_until([&] { return !fs::exists(rookery() / "alpha" / ".shown-cut"); }));
    EXPECT_EQ(listener.stop(), 0);
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
}

// `doctor --fix` over a spool whose long message was shown cut. The repair
// keeps every id, so the shown-cut list still names that message: it is not
// shown cut again from its start, and a message sent after the repair takes
// an id above every id read, which the list no longer holds: a listed id
// above them (a row whose page was lost, and the newest of the old spool)
// is struck, and where the repair cannot read the highest id at all the
// list is emptied. The repair's row says what it struck.
TEST_F(HooksTest, AfterARepairTheShownCutListHidesNoMessageNeverShown) {
    const auto into_file = [&](const std::string& perch) {
        auto conn = sql::Connection::open(rookery() / perch / "spool.db");
        ASSERT_TRUE(conn.ok());
        conn.value().truncate_wal();
    };
    struct Case {
        std::string perch, session;
        bool highest_readable;
        std::string words;  // of the repair's row
    };
    const Case cases[] = {
        {"alpha", "s-1", true, "struck id(s) 32 from the hooks' list of messages shown cut"},
        {"beta", "s-2", false, "emptied the hooks' list of messages shown cut"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perch);
        // Old delivered messages where a page is damaged, none where the
        // whole file is: the message shown cut then has the id 1 that the
        // first message sent after the repair takes.
        const int old = c.highest_readable ? 30 : 0;
        for (int i = 1; i <= old; ++i) {
            spool(c.perch, "bob", "old " + std::to_string(i) + " " + std::string(900, 'o'));
        }
        ASSERT_TRUE(drain_all(c.perch, rookery()).ok());
        spool(c.perch, "bob", wide_text(20000));
        const auto cut = run_in_session(c.perch, {"hook-check"}, "{}", c.session);
        ASSERT_FALSE(cut.out.empty()) << cut.err;
        ASSERT_TRUE(context_of(cut.out).ends_with(cut_message_note(c.perch)));
        ASSERT_EQ(read_shown_cut(rookery() / c.perch), std::vector<int64_t>{old + 1});

        into_file(c.perch);
        const fs::path db = rookery() / c.perch / "spool.db";
        std::string bytes = test::read_file(db);
        if (c.highest_readable) {
            // A page of old delivered messages; and a row 32 shown cut
            // whose page is lost with its place in the id sequence.
            const std::size_t page =
                (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
            const std::size_t at = bytes.find("old 3 ");
            ASSERT_NE(at, std::string::npos);
            test::garble_file(db, at / page * page, page);
            test::write_file(rookery() / c.perch / SHOWN_CUT_FILE, "31\n32\n");
        } else {
            test::write_file(db, std::string(bytes.size(), '\0'));
        }
        const auto fixed = test::run_rook({"doctor", "--fix"});
        ASSERT_NE(fixed.out.find("spool:" + c.perch + "  set the damaged spool aside"),
                  std::string::npos)
            << fixed.out;
        EXPECT_NE(fixed.out.find(c.words), std::string::npos) << fixed.out;
        EXPECT_EQ(read_shown_cut(rookery() / c.perch),
                  c.highest_readable ? std::vector<int64_t>{31} : std::vector<int64_t>{});

        spool(c.perch, "carol", "sent after the repair");
        const auto next = run_in_session(c.perch, {"hook-prompt"}, "{}", c.session);
        ASSERT_FALSE(next.out.empty()) << next.err;
        EXPECT_EQ(context_of(next.out), format_rook_messages({{"carol", "sent after the repair"}}));
        EXPECT_EQ(run_in_session(c.perch, {"hook-check"}, "{}", c.session).out, "");
        EXPECT_EQ(pending(c.perch), c.highest_readable ? 1 : 0);
    }
}

TEST_F(HooksTest, ABlockShownCutKeepsItsClosingTagsAndBanner) {
    // The element alone fits under the cap, but not with the closing tags
    // and the banner: the block keeps those whole and shows the body cut,
    // with the note. The message stays waiting for `poll`, and the one
    // behind it comes next.
    const std::string body(9300, 'a');
    spool("alpha", "bob", body);
    spool("alpha", "carol", "next", true);

    const auto first = run_in_session("alpha", {"hook-check"}, "{}");
    const auto context = context_of(first.out);
    const std::string note = cut_message_note("alpha");
    EXPECT_TRUE(
        context.starts_with("<rook_messages>\n<rook_message from=\"bob\" priority=\"high\">a"))
        << context;
    EXPECT_TRUE(context.ends_with("a</rook_message>\n</rook_messages>\n\n" +
                                  std::string(HIGH_PRIORITY_BANNER) + note))
        << context;
    EXPECT_EQ(context.size(), ROOK_MESSAGES_CAP + note.size());
    EXPECT_EQ(context.find("carol"), std::string::npos);
    EXPECT_EQ(pending("alpha"), 2);

    const auto second = run_in_session("alpha", {"hook-check"}, "{}");
    EXPECT_EQ(context_of(second.out), format_rook_messages({{"carol", "next"}}));
    EXPECT_EQ(pending("alpha"), 1);
    EXPECT_EQ(run_in_session("alpha", {"hook-check"}, "{}").out, "");
}

TEST_F(HooksTest, WhoamiNamesTheSessionsPerch) {
    const auto mine = run_in_session("alpha", {"whoami"}, "");
    EXPECT_EQ(mine.exit_code, 0) << mine.err;
    EXPECT_EQ(mine.out, "alpha\n");

    RunOptions by_session;
    by_session.env["ROOK_SESSION_ID"] = "s-1";
    const auto found = test::run_rook({"whoami"}, by_session);
    EXPECT_EQ(found.exit_code, 0);
    EXPECT_EQ(found.out, "alpha\n");

    RunOptions none;
    none.env["ROOK_SESSION_ID"] = "nobody";
    const auto missing = test::run_rook({"whoami"}, none);
    EXPECT_NE(missing.exit_code, 0);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.err, "No active perch belongs to this session\n");
}

}  // namespace
}  // namespace rook
