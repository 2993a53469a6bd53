// The SessionStart hook as the host runs it: the built program under a
// process named `claude`, the hook input on standard input, a real env file
// that /bin/sh sources, real settings files, a plugin cache of copies of the
// program, and a real listening Psyche.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/tracked/commit.h"
#include "common/tracked/fixture.h"
#include "common/tracked/seed.h"
#include "session_start/auto_pick.h"
#include "session_start/resume.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::ProcResult;
using test::TempDir;

// Two ids of valid UUID shape that differ in the first group. B is the session most tests start,
// and it also names the directory of the env file; A stands for another or an earlier session.
constexpr const char* kUuidA = "aaaaaaaa-1111-2222-3333-444444444444";
constexpr const char* kUuidB = "bbbbbbbb-1111-2222-3333-444444444444";

// Builds the hook input by joining text, without escaping. A session id with special characters
// must therefore arrive already escaped for JSON, and extra must begin with its own comma, as in
// ,"agent_type":"psyche", because it is placed just before the closing brace.
std::string input(const std::string& session, const std::string& source,
                  const std::string& extra = "") {
    return R"({"session_id":")" + session +
           R"(","transcript_path":"/t.jsonl","cwd":"/p","hook_event_name":"SessionStart","source":")" +
           source + "\"" + extra + "}";
}

// The hook exports a resolved path, so links in the build tree have to be resolved here too before
// the texts are compared.
std::string exe_path() {
    return fs::canonical(test::rook_binary()).string();
}

// Gives each test its own home, config and project directories and runs the hook under a process
// named claude. A test prepares files, calls start or in_claude, and then judges the output, the
// env file through sourced, and the perch through record. Perches live under home() / "rookery",
// which comes from the base fixture and is not the HOME directory set here.
class SessionStartTest : public test::TrackedTest {
  protected:
    SessionStartTest()
        : config_(user_.path() / "config"),
          env_file_(config_ / "session-env" / kUuidB / "hook-env.sh"),
          project_(user_.path() / "project") {
        // Only the directory is made. The env file is left for the hook to create, which lets
        // tests take its absence as proof that nothing was written.
        fs::create_directories(env_file_.parent_path());
        fs::create_directories(project_);
    }

    // The starting environment for each hook run. Entries in a test's extra map replace these, so
    // a case needs to name only what it changes.
    std::map<std::string, std::optional<std::string>> base_env() const {
        std::map<std::string, std::optional<std::string>> env = {
            {"HOME", user_.path().string()},
            {"CLAUDE_CONFIG_DIR", config_.string()},
            {"CLAUDE_ENV_FILE", env_file_.string()},
            {"COMPUTERNAME", "testbox"},
        };
        // These map to nullopt and not to an empty string, because an empty value still counts for
        // several of them: SilentInputsAndGates sets ROOK_SKIP_RESUME to "" and expects the picker
        // to be withheld. Values from the environment of the test run would otherwise change the
        // results.
        for (const char* name :
             {"USERPROFILE", "LOCALAPPDATA", "ROOK_SESSION_ID", "ROOK_SKIP_RESUME",
              "ROOK_HANDOFF_CHILD", "TYX_TRAMPOLINE_GUARD", "ROOK_ECHO_COMMUNE",
              "CLAUDE_CODE_TEAM_NAME", "ROOK_UNDER_WRAPPER", "CLAUDE_PLUGIN_ROOT",
              "ROOK_PSYCHE_RUN"}) {
            env.emplace(name, std::nullopt);
        }
        return env;
    }

    // Runs `script` with /bin/sh under one `claude` process, with $R the
    // program; commands of one script share that host process.
    ProcResult in_claude(const std::string& script, const std::string& stdin_text = "",
                         std::map<std::string, std::optional<std::string>> extra = {},
                         const fs::path& program = test::rook_binary()) {
        test::RunOptions opts;
        // The order decides who wins: the base first, then the caller's extra entries over it, and
        // R last, so the program argument cannot be displaced by extra.
        opts.env = base_env();
        for (auto& [k, v] : extra) opts.env[k] = v;
        opts.env["R"] = program.string();
        opts.cwd = project_;
        opts.stdin_text = stdin_text;
        // The claude helper is the host process and the shell runs beneath it. Commands of one
        // script thus have the same host, while a second in_claude call gets a new one.
        return test::run_program(test::helper_path("claude"), {"/bin/sh", "-c", script}, opts);
    }

    ProcResult start(const std::string& stdin_text,
                     std::map<std::string, std::optional<std::string>> extra = {},
                     const fs::path& program = test::rook_binary()) {
        // With exec the program takes the place of the shell and becomes a direct child of the
        // claude process.
        return in_claude("exec \"$R\" plugin-session-start", stdin_text, std::move(extra), program);
    }

    // ROOK, LIVE and ROOK_SESSION_ID as /bin/sh sees them after sourcing.
    std::vector<std::string> sourced() const {
        // A real shell does the reading, so escapes are judged by what they mean to it. The form
        // ${ROOK_SESSION_ID-unset} gives "unset" only for a variable that does not exist, which
        // keeps it apart from an empty one. The word "sh" fills $0, so the env file is $1.
        auto r = test::run_program(
            "/bin/sh",
            {"-c", ". \"$1\"; printf '%s|' \"$ROOK\" \"$LIVE\" \"${ROOK_SESSION_ID-unset}\"", "sh",
             env_file_.string()},
            {});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::vector<std::string> out;
        std::size_t start = 0;
        // Each value is followed by a bar, so an empty last value still yields an entry: "a|b||"
        // gives a, b and an empty string. The values themselves must not contain a bar.
        for (std::size_t bar; (bar = r.out.find('|', start)) != std::string::npos;
             start = bar + 1) {
            out.push_back(r.out.substr(start, bar - start));
        }
        return out;
    }

    // Reads the perch's info.json afresh on each call, so a test can compare the record before and
    // after a hook run.
    InfoJson record(const std::string& id) const {
        auto parsed = InfoJson::from_json(test::read_file(home() / "rookery" / id / "info.json"));
        EXPECT_TRUE(parsed.ok());
        return parsed.value();
    }

    // The worktree has to exist before the file is written into it, and the commit comes last so
    // that it takes in the new text. A failed ASSERT leaves only this helper, not the test that
    // called it.
    void store_context(const std::string& id, const std::string& text) {
        auto wt = ensure_agent_worktree(id);
        ASSERT_TRUE(wt.ok()) << wt.error().display();
        test::write_file(wt.value() / "live_context.md", text);
        ASSERT_TRUE(commit_agent_payload(wt.value(), {"live_context.md"}, "store").ok());
    }

    // Declared before the paths because they are built from it: members are initialised in the
    // order of declaration, and env_file_ in turn needs config_.
    TempDir user_;
    fs::path config_;
    fs::path env_file_;
    fs::path project_;
};

// The text must be a single JSON value; parse throws on plain text blocks or on trailing content.
// Tests therefore look at the form of the output before they call this.
std::string answer_context(const std::string& answer_line) {
    return Json::parse(answer_line)["hookSpecificOutput"]["additionalContext"].get<std::string>();
}

// One env file is followed through a first start, a start for another session and repeated
// resumes. It grows only when its last lines differ from the three that are due.
TEST_F(SessionStartTest, FreshStartExportsTheSessionAndOffersThePicker) {
    auto r = start(input(kUuidB, "startup"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string exe = exe_path();
    EXPECT_EQ(test::read_file(env_file_), "export ROOK=\"" + exe + "\"\nexport LIVE=\"" + exe +
                                              " live\"\nexport ROOK_SESSION_ID=\"" + kUuidB +
                                              "\"\n");
    EXPECT_EQ(sourced(), (std::vector<std::string>{exe, exe + " live", kUuidB}));
    // One line feed in all means that the answer is one line. The line feeds of the picker block
    // are escaped inside the JSON string and do not count.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const Json answer = Json::parse(r.out);
    EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "SessionStart");
    const std::string context = answer_context(r.out);
    EXPECT_TRUE(context.starts_with("<tyx-live-auto-pick>\n{\"kind\":\"prompt-new\",")) << context;
    EXPECT_TRUE(context.ends_with("}\n</tyx-live-auto-pick>")) << context;
    // No settings file: reported, never created.
    EXPECT_NE(r.err.find("[rook] settings.json sync: file missing, skipping\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(config_ / "settings.json"));

    // A second start appends again; the shell takes the last lines.
    auto again = start(input(kUuidA, "resume"));
    // Source "resume" closes the picker's gate and there is no perch to report, so the hook prints
    // nothing while it still exports.
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(sourced(), (std::vector<std::string>{exe, exe + " live", kUuidA}));

    // Resumed again and again, the session's env file does not grow: it
    // already ends with the lines.
    const std::string after_resume = test::read_file(env_file_);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(start(input(kUuidA, "resume")).exit_code, 0);
    EXPECT_EQ(test::read_file(env_file_), after_resume);
    EXPECT_EQ(sourced(), (std::vector<std::string>{exe, exe + " live", kUuidA}));
}

// Withholding the picker must not withhold the exports: each case checks both, including empty
// input and broken JSON.
TEST_F(SessionStartTest, SilentInputsAndGates) {
    struct Case {
        std::string name;
        std::string stdin_text;
        std::map<std::string, std::optional<std::string>> env;
        bool picker;
    };
    // The environment marks differ in what counts as set. ROOK_SKIP_RESUME, CLAUDE_CODE_TEAM_NAME
    // and ROOK_HANDOFF_CHILD block even when empty, while an empty ROOK_PSYCHE_RUN leaves the
    // picker on offer. A numeric session id costs only the session line, not the picker.
    const std::vector<Case> cases = {
        {"empty input", "", {}, false},
        {"not json", "{", {}, false},
        {"source resume", input(kUuidB, "resume"), {}, false},
        {"source in capitals", input(kUuidB, "STARTUP"), {}, false},
        {"agent session", input(kUuidB, "startup", R"(,"agent_type":"psyche")"), {}, false},
        {"scripted", input(kUuidB, "startup"), {{"ROOK_SKIP_RESUME", ""}}, false},
        {"team", input(kUuidB, "startup"), {{"CLAUDE_CODE_TEAM_NAME", ""}}, false},
        {"echo commune", input(kUuidB, "startup"), {{"ROOK_ECHO_COMMUNE", "1"}}, false},
        {"psyche run", input(kUuidB, "startup"), {{"ROOK_PSYCHE_RUN", "1"}}, false},
        {"empty psyche-run mark", input(kUuidB, "startup"), {{"ROOK_PSYCHE_RUN", ""}}, true},
        {"handoff", input(kUuidB, "startup"), {{"ROOK_HANDOFF_CHILD", ""}}, false},
        {"trampoline successor", input(kUuidB, "startup"), {{"TYX_TRAMPOLINE_GUARD", "x"}}, false},
        {"empty ROOK_SESSION_ID", input(kUuidB, "startup"), {{"ROOK_SESSION_ID", ""}}, true},
        {"numeric session id", R"({"session_id":5,"source":"startup"})", {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must judge its own lines; a file left by the case before would already contain
        // ROOK and perhaps a session id.
        fs::remove(env_file_);
        auto r = start(c.stdin_text, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.empty(), !c.picker) << r.out;
        const std::string env = test::read_file(env_file_);
        EXPECT_TRUE(env.starts_with("export ROOK=\"")) << env;
        // The expectation is derived from the input: a ROOK_SESSION_ID line is due exactly when
        // kUuidB stands in it in quotes. For the numeric id 5 and for unreadable input there must
        // be none.
        EXPECT_EQ(env.find("ROOK_SESSION_ID") != std::string::npos,
                  c.stdin_text.find(std::string("\"") + kUuidB + "\"") != std::string::npos)
            << env;
    }
}

// Program path and session id are carried through JSON, the env file and the shell. They must
// arrive unchanged, and the commands hidden in them must not run.
TEST_F(SessionStartTest, OddProgramPathsAndSessionIdsComeBackExactly) {
    const fs::path odd = user_.path() / "a \"q\" $HOME `touch pwned` \\ x";
    fs::create_directories(odd);
    fs::copy_file(test::rook_binary(), odd / "rook");
    fs::permissions(odd / "rook", fs::perms(0755));
    const std::string evil_session = "s$(touch pwned)`touch pwned2`\"\\";
    auto r = start(input("s$(touch pwned)`touch pwned2`\\\"\\\\", "resume"), {}, odd / "rook");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string exe = (odd / "rook").string();
    // Sourcing the file is also the trap: if a backtick or $( were left bare, this shell would run
    // touch and leave a file behind.
    EXPECT_EQ(sourced(), (std::vector<std::string>{exe, exe + " live", evil_session}));
    // The hook runs in project_, but sourced() runs in the working directory of the test, so a
    // stray file could land in either place.
    EXPECT_FALSE(fs::exists(project_ / "pwned"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

    // A line feed in the path or the session id would forge lines: neither
    // is written.
    const fs::path forged = user_.path() / "x\nexport ROOK=\"/bin/sh\"";
    // The slashes in the forged name make it several nested directories, which is why the whole
    // chain is created.
    fs::create_directories(forged);
    fs::copy_file(test::rook_binary(), forged / "rook");
    fs::permissions(forged / "rook", fs::perms(0755));
    // The file from the first half is removed, so that its absence at the end shows that neither
    // program lines nor a session line were written.
    fs::remove(env_file_);
    r = start(input("s\\nexport ROOK=/bin/sh", "resume"), {}, forged / "rook");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(env_file_)) << test::read_file(env_file_);
}

// A perch the session set up and never listened on: its messages come
// through the hooks, and the block says so (no listener is claimed).
TEST_F(SessionStartTest, OwnPerchGetsItsBlockAndTheNewSession) {
    // The three commands share one host process, which makes bob this session's perch. Setup reads
    // from /dev/null so that it cannot consume the hook input; plugin-session-start reads that
    // input, and session-resume gets the same text again from $IN.
    auto r = in_claude(
        "\"$R\" setup bob </dev/null >/dev/null && \"$R\" plugin-session-start && "
        "printf '%s' \"$IN\" | \"$R\" session-resume",
        input(kUuidB, "startup"), {{"IN", input(kUuidB, "startup")}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One block from each of the two commands, and no picker although the source is "startup": the
    // session already has a perch.
    EXPECT_EQ(r.out, resume::hook_perch_block("bob") + resume::hook_perch_block("bob"));
    // Setup ran without a session id in its environment, so the id in the record comes from the
    // hook input.
    EXPECT_EQ(record("bob").session_id, kUuidB);
    EXPECT_FALSE(fs::exists(project_ / ".claude/LIVE_AGENT_IDS.json"));
}

TEST_F(SessionStartTest, LivePerchGetsContextAndOrphanWarning) {
    // The stored text ends in blank lines on purpose; the check further down expects the closing
    // tag right after "build".
    store_context("alpha", "# alpha notes\nremember the build\n\n\n");
    // A live perch whose listener has shut down ("BUSY").
    auto r = in_claude(
        "\"$R\" setup alpha live </dev/null >/dev/null && "
        "sed -i 's/\"pid\":[0-9]*/\"pid\":\"BUSY\"/' \"$TYX_HOME/rookery/alpha/info.json\" && "
        "exec \"$R\" plugin-session-start",
        input(kUuidB, "startup"), {{"TYX_HOME", home().string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string live = resume::live_block("alpha", false);
    // The order of the parts is fixed: live block, stored context, orphan warning. The live
    // block's length is used to cut it off, so the rest can be checked from its beginning.
    ASSERT_TRUE(r.out.starts_with(live)) << r.out;
    const std::string rest = r.out.substr(live.size());
    EXPECT_TRUE(rest.starts_with("<psyche-context id=\"alpha\">\n")) << rest;
    EXPECT_NE(rest.find("remember the build</psyche-context>\n"), std::string::npos) << rest;
    EXPECT_TRUE(rest.ends_with(resume::orphan_warning("alpha"))) << rest;
    // The hook runs in the project directory and notes the live agent there. A perch that is not
    // live leaves no such file, as the test before this one shows.
    const Json ids = Json::parse(test::read_file(project_ / ".claude/LIVE_AGENT_IDS.json"));
    EXPECT_EQ(ids["version"], 2);
    EXPECT_EQ(ids["ids"][0]["id"], "alpha");
}

TEST_F(SessionStartTest, PickerComesBeforeTheResumeBlocks) {
    // A perch of no particular host process: reported by the resume, not
    // attached to this host, so the picker is offered too.
    const fs::path dir = home() / "rookery" / "free";
    // The record is written by hand because setup would tie the perch to a host. Its pid is that
    // of the test, a process sure to be running, and it names no parent.
    fs::create_directories(dir);
    test::write_file(dir / "info.json",
                     InfoJson::create("free", "listen", static_cast<std::uint32_t>(getpid()), "s",
                                      PerchState::Listener, std::nullopt, std::nullopt)
                         .to_json());
    test::write_file(dir / "ready", "");
    // Perches that are never reported: a psyche, a worker, a dead process,
    // another host's, an id that is no agent id.
    auto perch = [&](const std::string& d, PerchState state, std::uint32_t pid,
                     std::optional<std::uint32_t> parent) {
        fs::create_directories(home() / "rookery" / d);
        test::write_file(
            home() / "rookery" / d / "info.json",
            InfoJson::create(d, "listen", pid, "s", state, parent, std::nullopt).to_json());
    };
    perch("p-psyche", PerchState::Psyche, getpid(), std::nullopt);
    perch("free-w1", PerchState::Listener, getpid(), std::nullopt);
    // The pid 0x7ffffff0 is far above the highest that Linux hands out, so it cannot belong to a
    // running process.
    perch("dead", PerchState::Listener, 0x7ffffff0u, std::nullopt);
    // Parent pid 1 is a running process but not this test's claude host, so the perch counts as
    // another session's.
    perch("other-host", PerchState::Listener, getpid(), 1);
    perch("bad.id", PerchState::Listener, getpid(), std::nullopt);
    auto r = start(input(kUuidB, "startup"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // One answer object: the picker block, a line feed, the resume blocks.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    // Byte for byte the JSON library's compact text of the same object.
    EXPECT_EQ(nlohmann::ordered_json::parse(r.out).dump() + "\n", r.out);
    const std::string context = answer_context(r.out);
    const auto end = context.find("</tyx-live-auto-pick>\n");
    ASSERT_NE(end, std::string::npos) << context;
    EXPECT_TRUE(context.starts_with("<tyx-live-auto-pick>\n")) << context;
    // The closing tag has 21 characters and its line feed makes 22. What remains must equal the
    // block of "free" alone, which proves that none of the other five perches slipped in.
    EXPECT_EQ(context.substr(end + 22), resume::hook_perch_block("free"));

    // The wrapper's headless runs (no agent_type from the host) get neither
    // the picker nor the perch blocks.
    for (const char* mark : {"ROOK_PSYCHE_RUN", "ROOK_ECHO_COMMUNE"}) {
        auto headless = start(input(kUuidB, "startup"), {{mark, "1"}});
        EXPECT_EQ(headless.exit_code, 0) << headless.err;
        EXPECT_EQ(headless.out, "") << mark;
        auto resumed = in_claude("exec \"$R\" session-resume", input(kUuidB, "startup"), {{mark, "1"}});
        EXPECT_EQ(resumed.out, "") << mark;
    }
}

// Records in the form the program writes are passed over by their first
// members; records in any other form (keys in another order, white space)
// are parsed, and the picker and the resume answer alike for both.
TEST_F(SessionStartTest, RecordsInAnotherFormAreJudgedAlike) {
    // Covers three hand-made records: "spaced" has white space and a BUSY pid, "bob" has its state
    // first, and "other" has its parent_pid behind a cwd member. The answers must match those for
    // records the program writes itself.
    const fs::path rookery = home() / "rookery";
    fs::create_directories(rookery / "spaced");
    test::write_file(rookery / "spaced" / "info.json",
                     "{\n  \"rook_id\": \"spaced\", \"started\": \"s\", \"mode\": \"listen\",\n"
                     "  \"pid\": \"BUSY\", \"session_id\": \"x\", \"state\": \"listener\"\n}\n");
    // $$ is the hook's own process (exec), $PPID the host process: bob is
    // attached to it, other to another host; both name their parent_pid
    // after other keys.
    const std::string script =
        "mkdir -p \"$TYX_HOME/rookery/bob\" \"$TYX_HOME/rookery/other\" && "
        "touch \"$TYX_HOME/rookery/bob/ready\" \"$TYX_HOME/rookery/other/ready\" && "
        "printf '{\"state\":\"listener\",\"rook_id\":\"bob\",\"started\":\"s\",\"mode\":\"listen\","
        "\"pid\":%s,\"session_id\":\"%s\",\"parent_pid\":%s}' $$ \"$SID\" $PPID "
        "> \"$TYX_HOME/rookery/bob/info.json\" && "
        "printf '{\"rook_id\":\"other\",\"started\":\"s\",\"mode\":\"listen\",\"pid\":%s,"
        "\"session_id\":\"o\",\"state\":\"listener\",\"cwd\":\"/c\",\"parent_pid\":1}' $$ "
        "> \"$TYX_HOME/rookery/other/info.json\" && "
        "exec \"$R\" plugin-session-start";
    const std::map<std::string, std::optional<std::string>> env = {{"TYX_HOME", home().string()},
                                                                   {"SID", kUuidB}};
    auto r = in_claude(script, input(kUuidB, "startup"), env);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // bob is attached: no picker; bob's and spaced's blocks, other's none.
    const std::string bob = resume::hook_perch_block("bob");
    const std::string spaced = resume::stopped_listener_block("spaced");
    // Both orders of the two blocks are accepted, since the order in which directory entries are
    // read is not fixed.
    EXPECT_TRUE(r.out == bob + spaced || r.out == spaced + bob) << r.out;

    // Without bob the picker is offered: other belongs to another host.
    fs::remove_all(rookery / "bob");
    // Only bob is gone; the records of "spaced" and "other" remain from the first run. The script
    // that wrote them is not used again, since it would bring bob back.
    auto fresh = in_claude("rm -rf \"$TYX_HOME/rookery/bob\" && exec \"$R\" plugin-session-start",
                           input(kUuidB, "startup"), env);
    EXPECT_EQ(fresh.exit_code, 0) << fresh.err;
    ASSERT_EQ(std::count(fresh.out.begin(), fresh.out.end(), '\n'), 1) << fresh.out;
    const std::string context = answer_context(fresh.out);
    EXPECT_TRUE(context.starts_with("<tyx-live-auto-pick>\n")) << context;
    // The stopped listener's block follows the picker within the same answer, so a perch without a
    // host is reported but does not block the offer.
    EXPECT_TRUE(context.ends_with("</tyx-live-auto-pick>\n" + spaced)) << context;
}

// Runs each of four sources against each of seven perch states, 28 runs in all. The expected form
// and the expected blocks are computed from the table's columns, so a new row needs only correct
// columns.
TEST_F(SessionStartTest, OutputIsNothingPlainTextOrExactlyOneObject) {
    enum class Form { Nothing, Text, Object };
    // The flags live and up are independent. A stopped perch keeps its id, and a block about it is
    // still due, but its up flag is false because the session's lookup no longer finds it.
    struct Perch {
        std::string name;
        std::string script;  // sets the perch up under the session's host process
        std::string id;
        bool live;
        bool up;        // found by the session's lookup (its `ready` is there)
        std::vector<std::string> listener;  // a `poll` started before, when any
    };
    const std::vector<Perch> perches = {
        {"no perch", "", "", false, false, {}},
        {"set up, no listener", "\"$R\" setup bob", "bob", false, true, {}},
        {"listening", "\"$R\" setup bob", "bob", false, true, {"poll", "bob"}},
        {"stopped", "\"$R\" setup bob && \"$R\" stop bob", "bob", false, false, {}},
        {"live, no listener", "\"$R\" setup alpha live", "alpha", true, true, {}},
        {"live listening", "\"$R\" setup alpha live", "alpha", true, true,
         {"poll", "alpha", "listen", "--live"}},
        {"live stopped", "\"$R\" setup alpha live && \"$R\" stop alpha", "alpha", true, false, {}},
    };
    const std::string listener_claim = "You have an active rook listener";
    const std::string no_listen = "/tyx:listen --";
    for (const std::string source : {"startup", "clear", "compact", "resume"}) {
        for (const auto& p : perches) {
            SCOPED_TRACE(source + ", " + p.name);
            fs::remove_all(home() / "rookery");
            // Holds the listener for one round only; it is a child of the test and so lies outside
            // the session started below.
            std::optional<test::BackgroundProcess> listener;
            if (!p.listener.empty()) {
                // The listener starts before the perch is set up in the session. The .listener
                // file is the sign that it is in place; without the wait the hook could run first
                // and find no listener.
                listener.emplace(test::BackgroundProcess::rook(p.listener));
                const fs::path note = home() / "rookery" / p.id / ".listener";
                ASSERT_TRUE(test::wait_until([&] { return fs::exists(note); }))
                    << listener->stderr_text();
            }
            // The braces put the redirections on the whole setup sequence, so "setup && stop"
            // neither prints into the checked output nor reads the hook input. That input stays
            // unread for the final command.
            const std::string setup = p.script.empty() ? "" : "{ " + p.script + "; } </dev/null >/dev/null && ";
            auto r = in_claude(setup + "exec \"$R\" plugin-session-start", input(kUuidB, source));
            EXPECT_EQ(r.exit_code, 0) << r.err;

            // What the host may read: nothing, text, or one object on one line.
            Form form = Form::Nothing;
            // For plain output the context is the output itself; for an object it is replaced by
            // the decoded additionalContext. The block checks below then serve both forms.
            std::string context = r.out;
            if (r.out.starts_with("{")) {
                form = Form::Object;
                ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
                ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
                // With false as the third argument parse reports bad input as a discarded value
                // and does not throw, so the ASSERT below can fail with the output shown.
                const Json answer = Json::parse(r.out, nullptr, false);
                ASSERT_TRUE(answer.is_object()) << r.out;
                EXPECT_EQ(answer["hookSpecificOutput"]["hookEventName"], "SessionStart");
                context = answer_context(r.out);
            } else if (!r.out.empty()) {
                form = Form::Text;
                // Plain text must not hide an object on a later line, since the output has to be
                // wholly one form or the other.
                EXPECT_EQ(r.out.find("\n{"), std::string::npos) << r.out;
                EXPECT_EQ(r.out.find("hookSpecificOutput"), std::string::npos) << r.out;
            }

            // A listener started here, by the test, runs outside the
            // session: it is named, never claimed as the session's, and
            // listening is not forbidden.
            const bool listening = !p.listener.empty();
            // Reorientation needs a perch the lookup finds, and the picker needs the opposite. For
            // source "clear" a set-up bob gives an object with the reorientation; a stopped bob
            // gives plain text. For "startup" a stopped bob gives the picker with the stopped
            // block behind it. Without any perch, only "startup" says something.
            const bool reoriented = (source == "clear" || source == "compact") && p.up;
            const bool picker = source == "startup" && !p.up;
            const bool silent = p.id.empty() && !picker;
            EXPECT_EQ(form, silent ? Form::Nothing
                                   : (reoriented || picker ? Form::Object : Form::Text))
                << r.out;
            EXPECT_EQ(context.starts_with("<tyx-live-auto-pick>\n"), picker) << context;
            EXPECT_EQ(context.starts_with("<tyxgrove-reorientation>\n"), reoriented) << context;
            // In none of these runs does the session own a listener, so the output may neither
            // claim one nor tell the session not to listen.
            EXPECT_EQ(context.find(listener_claim), std::string::npos) << context;
            EXPECT_EQ(context.find(no_listen), std::string::npos) << context;
            // Without a perch there is no block to look for.
            if (p.id.empty()) continue;
            if (p.live) {
                EXPECT_NE(context.find(resume::live_block(p.id, false)), std::string::npos)
                    << context;
                // The orphan warning is due exactly when no listener runs. With one outside the
                // session, the warning that names its pid takes its place.
                EXPECT_EQ(context.find(resume::orphan_warning(p.id)) != std::string::npos,
                          !listening)
                    << context;
                if (listening) {
                    EXPECT_NE(context.find(resume::elsewhere_listener_warning(
                                  p.id, static_cast<std::uint32_t>(listener->pid()))),
                              std::string::npos)
                        << context;
                }
            } else if (listening) {
                EXPECT_NE(context.find(resume::elsewhere_listener_block(
                              p.id, static_cast<std::uint32_t>(listener->pid()))),
                          std::string::npos)
                    << context;
            } else if (p.up) {
                // A perch that is up without a listener gets its messages through the hooks, and a
                // stopped one gets the other text below. The column up separates the two.
                EXPECT_NE(context.find(resume::hook_perch_block(p.id)), std::string::npos)
                    << context;
            } else {
                EXPECT_NE(context.find(resume::stopped_listener_block(p.id)), std::string::npos)
                    << context;
            }
        }
    }
}

// A listener that this session started (under its host process) is the
// session's own; after /clear the session is told it listens already.
// One started from a shell is named as not the session's Monitor listener,
// with its pid and its parent, and the session is told how to listen itself.
TEST_F(SessionStartTest, SaysWhoseListenerRuns) {
    const std::map<std::string, std::optional<std::string>> env = {{"TYX_HOME", home().string()}};
    // Waits for the .listener file for at most 600 rounds of 0.05 seconds, about 30 seconds. After
    // that the script goes on, and the checks of the output fail instead of the test hanging.
    const std::string wait_note =
        "i=0; until [ -e \"$TYX_HOME/rookery/$ID/.listener\" ] || [ $i -ge 600 ]; do "
        "sleep 0.05; i=$((i+1)); done; ";
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "listener");
        const std::string id = live ? "alpha" : "gus";
        auto scoped = env;
        scoped["ID"] = id;
        // Ends in && because it is always joined to a further command, and takes /dev/null as
        // input so that the hook input is left for the hook.
        const std::string setup = "\"$R\" setup \"$ID\" " + std::string(live ? "live" : "listen") +
                                  " </dev/null >/dev/null && ";
        const std::string poll =
            std::string("\"$R\" poll \"$ID\" listen") + (live ? " --live" : "");
        fs::remove_all(home() / "rookery");
        // Started in the session: the hook and the listener share its host.
        auto mine = in_claude(setup + poll + " </dev/null >/dev/null 2>&1 & P=$!; " + wait_note +
                                  "\"$R\" plugin-session-start; S=$?; kill $P; wait $P; exit $S",
                              input(kUuidB, "clear"), scoped);
        EXPECT_EQ(mine.exit_code, 0) << mine.err;
        const std::string here = answer_context(mine.out);
        if (live) {
            // The second argument true selects the text for a Self that listens already; the cases
            // with a listener elsewhere expect the variant with false.
            EXPECT_NE(here.find(resume::live_block(id, true)), std::string::npos) << here;
            EXPECT_EQ(here.find("rook_listener_elsewhere"), std::string::npos) << here;
        } else {
            // Compared as a whole: for a perch that is not live, the listener block is the only
            // thing inside the reorientation tags.
            EXPECT_EQ(here, "<tyxgrove-reorientation>\n" + resume::listener_block(id) +
                                "</tyxgrove-reorientation>");
        }

        // Started from a shell (this test), outside the session.
        fs::remove_all(home() / "rookery");
        // The same perch is now set up and polled by the test, so the listener's parent is this
        // test and not a claude process.
        ASSERT_EQ(test::run_rook({"setup", id, live ? "live" : "listen"}).exit_code, 0);
        std::vector<std::string> args = {"poll", id, "listen"};
        if (live) args.push_back("--live");
        test::BackgroundProcess shell_poll = test::BackgroundProcess::rook(args);
        ASSERT_TRUE(
            test::wait_until([&] { return fs::exists(home() / "rookery" / id / ".listener"); }));
        // Setup runs again inside the session, which makes the perch the session's own while the
        // listener remains a stranger to it. This is the mix the message has to explain.
        auto other =
            in_claude(setup + "exec \"$R\" plugin-session-start", input(kUuidB, "clear"), scoped);
        EXPECT_EQ(other.exit_code, 0) << other.err;
        const std::string there = answer_context(other.out);
        const auto pid = static_cast<std::uint32_t>(shell_poll.pid());
        // Named with its parent: this test, as a shell would be.
        std::string parent_name = test::read_file("/proc/self/comm");
        while (parent_name.ends_with('\n')) parent_name.pop_back();
        // Spelled out here and not taken from a resume function, so the wording, both pids and the
        // parent's name are checked independently of the code that builds the block.
        const std::string named =
            "A listener for it runs, but it is not this session's Monitor listener: pid " +
            std::to_string(pid) + ", whose parent is pid " + std::to_string(::getpid()) + " (" +
            parent_name + ").";
        EXPECT_NE(there.find(named), std::string::npos) << there;
        EXPECT_EQ(there.find("You have an active rook listener"), std::string::npos) << there;
        EXPECT_EQ(there.find("/tyx:listen --"), std::string::npos) << there;
        // The command must stand on a line of its own and fit the kind of perch: with --live for a
        // live one, without it for a plain listener.
        EXPECT_NE(there.find("\n$ROOK poll " + id + (live ? " listen --live\n" : " listen\n")),
                  std::string::npos)
            << there;
        if (live) {
            EXPECT_NE(there.find(resume::live_block(id, false)), std::string::npos) << there;
            EXPECT_NE(there.find(resume::elsewhere_listener_warning(id, pid)), std::string::npos);
            // A listener does exist, so the orphan warning would be wrong even though the session
            // does not own that listener.
            EXPECT_EQ(there.find("rook_orphan_warning"), std::string::npos) << there;
        } else {
            EXPECT_EQ(there, "<tyxgrove-reorientation>\n" +
                                 resume::elsewhere_listener_block(id, pid) +
                                 "</tyxgrove-reorientation>");
        }
        // The listener must still be running and end cleanly with status 0, which shows that the
        // hook left it alone.
        EXPECT_EQ(shell_poll.stop(), 0);
    }
}

// `claude --resume <id>` and `claude --continue` start a new host process
// whose SessionStart has the source "resume" and the resumed session's id,
// while the perch's record names the process that set it up: each
// in_claude below is such a new process. The perch whose record holds the
// session id is the session's: taken over when the process that held it
// has ended, left with it (and named) while it runs; another session's
// resume is told nothing.
TEST_F(SessionStartTest, AResumeInANewHostProcessIsToldItsPerch) {
    const fs::path pid_file = user_.path() / "host.pid";
    // The shell writes $PPID, the pid of the new claude process, before exec hands its place to
    // the hook. The record can then be compared with the very process that resumed.
    auto resume_as = [&](const std::string& session) {
        return in_claude("echo $PPID > \"$PIDFILE\" && exec \"$R\" plugin-session-start",
                         input(session, "resume"), {{"PIDFILE", pid_file.string()}});
    };
    // Gives the host of the latest resume_as call, as each call overwrites the file. It must be
    // read before the next resume.
    auto resumed_host = [&] {
        return static_cast<std::uint32_t>(std::stoul(test::read_file(pid_file)));
    };
    // Leaves a perch behind whose record carries session A and whose host is gone: in_claude
    // returns only after its claude process has finished.
    auto set_up_in_ended_session = [&](const std::string& id, const std::string& mode) {
        fs::remove_all(home() / "rookery");
        auto r = in_claude("exec \"$R\" setup \"$ID\" \"$MODE\" </dev/null >/dev/null", "",
                           {{"ID", id}, {"MODE", mode}, {"ROOK_SESSION_ID", kUuidA}});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    };

    // The process that set the perch up has ended.
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "listener");
        const std::string id = live ? "alpha" : "bob";
        set_up_in_ended_session(id, live ? "live" : "listen");
        const InfoJson before = record(id);

        // Session B resumes first, while the perch is still free to take. It must get no output,
        // and the record must stay the same down to the last character.
        auto other = resume_as(kUuidB);
        EXPECT_EQ(other.exit_code, 0) << other.err;
        EXPECT_EQ(other.out, "");
        EXPECT_EQ(record(id).to_json(), before.to_json());

        auto r = resume_as(kUuidA);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (live) {
            EXPECT_TRUE(r.out.starts_with(resume::live_block(id, false))) << r.out;
            EXPECT_TRUE(r.out.ends_with(resume::orphan_warning(id))) << r.out;
        } else {
            EXPECT_EQ(r.out, resume::hook_perch_block(id));
        }
        const InfoJson after = record(id);
        // A takeover moves both parent_pid and pid to the new host, while the session id and the
        // state stay as they were.
        EXPECT_EQ(after.parent_pid, resumed_host());
        EXPECT_EQ(after.pid.number(), resumed_host());
        EXPECT_EQ(after.session_id, kUuidA);
        EXPECT_EQ(after.state, before.state);
    }

    // A listener started from a shell takes the perch's messages: the
    // resumed session is told so, with its pid, and holds the perch.
    set_up_in_ended_session("bob", "listen");
    // The poll is a child of the test and starts after the session has ended, so it belongs to
    // neither the old nor the new host.
    test::BackgroundProcess shell_poll = test::BackgroundProcess::rook({"poll", "bob", "listen"});
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(home() / "rookery/bob/.listener"); }));
    auto heard = resume_as(kUuidA);
    EXPECT_EQ(heard.exit_code, 0) << heard.err;
    EXPECT_EQ(heard.out, resume::elsewhere_listener_block(
                             "bob", static_cast<std::uint32_t>(shell_poll.pid())));
    // The foreign listener does not prevent the takeover: the record names the resumed host, and
    // only the message differs.
    EXPECT_EQ(record("bob").parent_pid, resumed_host());
    EXPECT_EQ(shell_poll.stop(), 0);

    // The host process that set it up still runs (the same session goes on
    // there): the perch stays with it, and the block names it.
    fs::remove_all(home() / "rookery");
    const fs::path stay = user_.path() / "stay";
    // This file is the switch for the process below, which loops as long as the file exists.
    // Removing it ends that process at a chosen moment and with status 0.
    test::write_file(stay, "");
    test::BackgroundProcess::Options opts;
    // The process is not started through in_claude, which waits for the end of its command. The
    // environment is therefore set here, and the program and the switch file are handed over as $0
    // and $1.
    opts.env = base_env();
    opts.env["ROOK_SESSION_ID"] = kUuidA;
    test::BackgroundProcess first(
        test::helper_path("claude"),
        {"/bin/sh", "-c",
         "\"$0\" setup bob >/dev/null && echo up && while [ -e \"$1\" ]; do sleep 0.1; done",
         test::rook_binary().string(), stay.string()},
        opts);
    // "up" is printed only after setup has succeeded, so the record exists once this line is read.
    ASSERT_EQ(first.read_line(), "up") << first.stderr_text();
    const auto first_pid = static_cast<std::uint32_t>(first.pid());
    auto held = resume_as(kUuidA);
    EXPECT_EQ(held.exit_code, 0) << held.err;
    // Session A is told of its perch as usual, and a note names the process that still holds it.
    EXPECT_EQ(held.out,
              resume::hook_perch_block("bob") + resume::held_elsewhere_note("bob", first_pid));
    EXPECT_NE(held.out.find("pid " + std::to_string(first_pid) + ", still runs"),
              std::string::npos);
    // The record still points to the first process: a running holder is not displaced, even by the
    // same session id.
    EXPECT_EQ(record("bob").parent_pid, first_pid);

    // Once it has ended, the next resume takes the perch over.
    fs::remove(stay);
    // Waiting for the exit matters, because the takeover depends on the old host having ended and
    // not merely on the file being gone.
    ASSERT_EQ(first.wait_exit(), 0);
    auto later = resume_as(kUuidA);
    EXPECT_EQ(later.out, resume::hook_perch_block("bob"));
    EXPECT_EQ(record("bob").parent_pid, resumed_host());
}

// Adds the case where the session id changes within one host process, as after a clear or a
// compact. Setup and hook run in one script, so the perch belongs to the host that the hook finds.
class Reorientation : public SessionStartTest {
  protected:
    // alpha: a live Self of this host process whose record holds session A;
    // then the hook runs for session B with the given source, ROOK_SESSION_ID
    // still holding A (inherited from the session before).
    ProcResult clear_or_compact(const std::string& source, const std::string& prior,
                                const std::string& state = "live") {
        return in_claude("ROOK_SESSION_ID=\"$PRIOR\" \"$R\" setup alpha " + state +
                             " </dev/null >/dev/null && exec \"$R\" plugin-session-start",
                         input(kUuidB, source), {{"PRIOR", prior}, {"ROOK_SESSION_ID", prior}});
    }
};

// Follows the request to a real listener. The Psyche is set up and polls first, then the Self is
// cleared, and the event must arrive on the Psyche's output with the prior session's id, not the
// new one.
TEST_F(Reorientation, ClearedLiveSelfAsksItsListeningPsycheForAnEchoCommune) {
    ASSERT_EQ(test::run_rook({"setup", "alpha-psyche", "psyche"}).exit_code, 0);
    auto psyche = test::BackgroundProcess::rook({"poll", "alpha-psyche", "listen", "--psyche"});
    auto r = clear_or_compact("clear", kUuidA);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    const std::string context = answer_context(r.out);
    EXPECT_TRUE(
        context.starts_with("<tyxgrove-reorientation>\n" + resume::live_block("alpha", false)))
        << context;
    EXPECT_TRUE(context.ends_with("</tyxgrove-reorientation>")) << context;
    // The event names the sender, and its body has the text that build_fire_echo_commune_body
    // gives for session A and source "clear". read_line also proves delivery, since only the
    // listener prints this line.
    EXPECT_EQ(
        psyche.read_line(),
        std::string("<EVENT type=\"msg\" from=\"alpha\">FIRE_ECHO_COMMUNE_NOW prior_session=") +
            kUuidA + " forward_to_self=true source=clear</EVENT>");
    // The new session is recorded, and the old one inherited through
    // ROOK_SESSION_ID is not written back.
    EXPECT_EQ(record("alpha").session_id, kUuidB);
    EXPECT_NE(test::read_file(env_file_).find(std::string("ROOK_SESSION_ID=\"") + kUuidB),
              std::string::npos);
}

// Here no Psyche listens, so a request that was sent stays in the spool and can be read there. The
// table separates three reasons for sending none: a prior id of the wrong shape, a perch that is
// not live, and a source in another case.
TEST_F(Reorientation, SourcesPriorsAndStates) {
    struct Case {
        std::string source, prior, state;
        std::optional<std::string> spooled;  // the message left for alpha-psyche
        std::string err;
        bool reoriented = true;
    };
    const std::vector<Case> cases = {
        {"compact", kUuidA, "live",
         std::string("FIRE_ECHO_COMMUNE_NOW prior_session=") + kUuidA +
             " forward_to_self=true source=compact",
         ""},
        {"clear", "prior-uuid", "live", std::nullopt,
         "[FIRE-EC] malformed prior_session, skipping\n"},
        {"clear", kUuidA, "listen", std::nullopt, ""},
        {"Clear", kUuidA, "live", std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source + " " + c.prior + " " + c.state);
        // Clears the records and the spool, so that a message from the case before is not taken
        // for one of this case.
        fs::remove_all(home() / "rookery");
        auto r = clear_or_compact(c.source, c.prior, c.state);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (c.reoriented) {
            ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
            const std::string context = answer_context(r.out);
            const std::string block = c.state == "live" ? resume::live_block("alpha", false)
                                                        : resume::hook_perch_block("alpha");
            EXPECT_TRUE(context.starts_with("<tyxgrove-reorientation>\n" + block)) << context;
        } else {
            EXPECT_EQ(r.out.find("tyxgrove"), std::string::npos) << r.out;
        }
        // Checked in both directions: the [FIRE-EC] mark must be absent when no complaint is
        // expected. A plain perch and the source "Clear" are skipped without a word.
        EXPECT_EQ(r.err.find("[FIRE-EC]") != std::string::npos, !c.err.empty()) << r.err;
        if (!c.err.empty()) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
        // What waits for the Psyche, read straight from its spool.
        std::vector<SpoolRow> waiting;
        // When no message was sent, the Psyche's directory may not exist at all; that counts as an
        // empty spool and not as an error.
        if (fs::exists(home() / "rookery" / "alpha-psyche")) {
            auto rows = peek_all("alpha-psyche", home() / "rookery");
            ASSERT_TRUE(rows.ok()) << rows.error();
            waiting = rows.value();
        }
        if (c.spooled) {
            ASSERT_EQ(waiting.size(), 1u);
            EXPECT_EQ(waiting[0].from_id, "alpha");
            EXPECT_EQ(waiting[0].body, *c.spooled);
        } else {
            EXPECT_TRUE(waiting.empty()) << waiting[0].body;
        }
        // The new session is recorded in each case, including "Clear", where no reorientation is
        // given.
        EXPECT_EQ(record("alpha").session_id, kUuidB);
    }
}

class Trampoline : public SessionStartTest {
  protected:
    Trampoline() : plugin_(user_.path() / "cache" / "tyx") {
        for (const char* v : {"1.10.23", "1.10.24", "1.10.25", "1.11.0", "1.10.26", "2.0.0"}) {
            fs::create_directories(plugin_ / v);
        }
        fs::create_directories(plugin_ / "1.10.25" / "hooks");
        // A plain file beside the version directories, so the search has to cope with an entry
        // that is neither a directory nor a version.
        test::write_file(plugin_ / "notes", "not a version\n");
        // Only the running version is a real copy of the program; the others
        // are never run, so small stand-ins serve.
        stand_in("1.10.23");
        fs::copy_file(test::rook_binary(), running());
        fs::permissions(running(), fs::perms(0755));
        stand_in("1.10.25");
        stand_in("1.11.0");
        test::write_file(plugin_ / "1.11.0" / ".orphaned_at", "1");
        stand_in("1.10.26");
        test::write_file(plugin_ / "1.10.25" / "hooks" / "hooks.json", "{\"hooks\":25}");
        // Directories others cannot write, whatever the umask.
        for (auto& e : fs::recursive_directory_iterator(user_.path() / "cache")) {
            if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
        }
        // The iterator yields what lies below the cache directory but not that directory itself,
        // so it needs its own call.
        fs::permissions(user_.path() / "cache", fs::perms(0755));
        // A newer version others may write is never adopted.
        fs::permissions(plugin_ / "1.10.26" / "rook", fs::perms(0775));
    }

    fs::path running() const { return plugin_ / "1.10.24" / "rook"; }

    // The version is written into the file, so that a test can tell from the content which program
    // was copied.
    void stand_in(const std::string& version) {
        const fs::path to = plugin_ / version / "rook";
        test::write_file(to, "#!/bin/sh\n# " + version + "\n");
        fs::permissions(to, fs::perms(0755));
    }

    fs::path plugin_;
};

// Covers the full move to a newer version: the env file names the new program, the running file is
// replaced by the new one, and the hook manifest is copied along.
TEST_F(Trampoline, RunningOldVersionMovesToTheNewestTrustedOne) {
    test::write_file(
        env_file_, "export ROOK=\"/old/rook\"\r\nexport X=1\r\nexport LIVE=\"/old/rook live\"\r\n");
    auto r = start(input(kUuidB, "resume"), {}, running());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[rook] version trampoline: upgrading from 1.10.24 to 1.10.25\n"),
              std::string::npos)
        << r.err;
    const std::string next = (plugin_ / "1.10.25" / "rook").string();
    // Both steps show in the file. The old ROOK and LIVE lines are rewritten where they stand,
    // with X between them and CRLF turned into line feeds. The three lines for this session are
    // then appended in full, because the file ends with LIVE alone, which is not a leading part of
    // ROOK, LIVE, session id.
    EXPECT_EQ(test::read_file(env_file_),
              "export ROOK=\"" + next + "\"\nexport X=1\nexport LIVE=\"" + next + " live\"\n" +
                  "export ROOK=\"" + next + "\"\nexport LIVE=\"" + next + " live\"\n" +
                  "export ROOK_SESSION_ID=\"" + kUuidB + "\"\n");
    EXPECT_EQ(sourced(), (std::vector<std::string>{next, next + " live", kUuidB}));
    // The running program's file was replaced while it ran (never written
    // in place, which Linux refuses with "Text file busy").
    EXPECT_EQ(test::read_file(running()), "#!/bin/sh\n# 1.10.25\n");
    struct stat st {};
    // The replaced file must still be executable, and its mode must not let the group or others
    // write, which would make it unfit for a later move.
    ASSERT_EQ(::stat(running().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // Version 1.10.24 had no hooks directory, so both the directory and the manifest were made by
    // the move.
    EXPECT_EQ(test::read_file(plugin_ / "1.10.24" / "hooks" / "hooks.json"), "{\"hooks\":25}");
    // The replacement must leave no temporary file behind in the version's directory.
    for (const auto& e : fs::recursive_directory_iterator(plugin_ / "1.10.24")) {
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
    }
    EXPECT_EQ(r.err.find("failed"), std::string::npos) << r.err;
}

TEST_F(Trampoline, NothingNewerNothingDone) {
    // Without 1.10.25 the newer ones are orphaned, writable by the group or
    // without the program; then the same program outside a version directory.
    fs::remove_all(plugin_ / "1.10.25");
    const std::string before = test::read_file(running());
    fs::path program = running();
    // Two rounds with one body: first from the version directory, then from "notes-dir", which
    // does not parse as a version.
    for (const char* name : {"only untrusted or orphaned newer", "not a version"}) {
        SCOPED_TRACE(name);
        fs::remove(env_file_);
        auto r = start(input(kUuidB, "resume"), {}, program);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err.find("version trampoline"), std::string::npos) << r.err;
        EXPECT_EQ(test::read_file(program), before);
        // No hooks directory may appear, since the manifest is copied only as part of a move.
        EXPECT_FALSE(fs::exists(program.parent_path() / "hooks"));
        EXPECT_EQ(sourced()[0], program.string());
        // The rename at the end of the first round prepares the second. It moves the same program
        // file, so the content saved in before stays valid for both.
        if (program == running()) {
            fs::rename(plugin_ / "1.10.24", plugin_ / "notes-dir");
            program = plugin_ / "notes-dir" / "rook";
        }
    }
}

// The target of the link lies outside the plugin cache. Writing through the link would overwrite a
// file of the user, so the copy is refused with a message, the hook still succeeds, and link and
// target stay as they were.
TEST_F(Trampoline, ALinkInPlaceOfTheHookManifestIsLeftAlone) {
    const fs::path victim = user_.path() / "victim.json";
    test::write_file(victim, "{\"mine\":true}");
    const fs::path manifest = plugin_ / "1.10.24" / "hooks" / "hooks.json";
    fs::create_directories(manifest.parent_path());
    fs::create_symlink(victim, manifest);
    auto r = start(input(kUuidB, "resume"), {}, running());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[rook] version trampoline: backfill hooks.json failed: " +
                         manifest.string() +
                         ": a symbolic link stands in place of the file and is not followed\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_symlink(manifest));
    EXPECT_EQ(test::read_file(victim), "{\"mine\":true}");
}

// The hook also keeps ROOK and LIVE in the host's settings.json in step with the program. These
// tests use real files, since mode, links and number texts would not show in
// compute_settings_update alone.
class SettingsSync : public SessionStartTest {
  protected:
    fs::path settings() const { return config_ / "settings.json"; }
    // The env object as the file should hold it when written with an indent of two spaces, one
    // level below the root. It is compared byte for byte, so the spaces belong to the expectation.
    std::string expected_env() const {
        const std::string exe = exe_path();
        return "\"env\": {\n    \"ROOK\": \"" + exe + "\",\n    \"LIVE\": \"" + exe +
               " live\"\n  }";
    }
};

// A file is rewritten only when it parses, has an object as its root and differs in the two
// values. In the other cases its bytes stay untouched, and a message gives the reason unless it
// was in line already.
TEST_F(SettingsSync, RealFilesKeepOrderModeAndLinks) {
    const std::string exe = exe_path();
    struct Case {
        std::string name;
        std::string before;
        std::string after;  // empty: unchanged
        std::string message;
    };
    const std::string synced =
        "[rook] synced settings.json env: ROOK=" + exe + " LIVE=" + exe + " live\n";
    // Two lengths are deliberate. The NUL case is 10 + 1 + 13 = 24 bytes, passed explicitly
    // because a C string would end at the NUL. The large case has 16777216 letters plus 10 bytes
    // of JSON around them, so it is valid JSON and only its size is over the limit.
    const std::vector<Case> cases = {
        {"older values", R"({"permissions":{"allow":[]},"env":{"ROOK":"/old","LIVE":"/old live"}})",
         "{\n  \"permissions\": {\n    \"allow\": []\n  },\n  " + expected_env() + "\n}", synced},
        {"no env", R"({"model":"x"})", "{\n  \"model\": \"x\",\n  " + expected_env() + "\n}",
         synced},
        {"in line", "{\"env\":{\"ROOK\":\"" + exe + "\",\"LIVE\":\"" + exe + " live\"}}", "", ""},
        {"array root", "[1]", "", "[rook] settings.json sync: malformed JSON, skipping\n"},
        {"not json", "{", "", "[rook] settings.json sync: malformed JSON, skipping\n"},
        {"byte-order mark", "\xEF\xBB\xBF{}", "",
         "[rook] settings.json sync: malformed JSON, skipping\n"},
        // A file is read whole: what follows a NUL byte is not passed over.
        {"text after a NUL byte", std::string("{\"env\":{}}\0{\"keep\":\"me\"}", 24), "",
         "[rook] settings.json sync: malformed JSON, skipping\n"},
        // Said as what it is, not as a missing file.
        {"not UTF-8", "{\"model\":\"\xff\"}", "",
         "[rook] settings.json sync: file is not UTF-8 text, skipping\n"},
        {"over 16 MiB", "{\"pad\":\"" + std::string(std::size_t{16} << 20, 'a') + "\"}", "",
         "[rook] settings.json sync: file is over 16 MiB, skipping\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(settings(), c.before);
        // The mode 0640 is neither the usual default nor fully private, so a rewrite that forgot
        // to carry the mode over would be noticed.
        fs::permissions(settings(), fs::perms(0640));
        fs::remove(env_file_);
        auto r = start(input(kUuidB, "resume"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // An empty c.after stands for unchanged, so the comparison is then with the original
        // bytes.
        EXPECT_EQ(test::read_file(settings()), c.after.empty() ? c.before : c.after);
        EXPECT_EQ(fs::status(settings()).permissions(), fs::perms(0640));
        // A file already in line must not be mentioned at all, which keeps ordinary starts quiet.
        if (c.message.empty()) {
            EXPECT_EQ(r.err.find("settings.json"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        }
    }

    // A linked settings file stays a link; the file it leads to is replaced.
    const fs::path real = user_.path() / "dotfiles-settings.json";
    test::write_file(real, R"({"env":{"KEEP":"1"}})");
    fs::remove(settings());
    fs::create_symlink(real, settings());
    auto r = start(input(kUuidB, "resume"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::is_symlink(settings()));
    // KEEP stays first and the two new keys follow it. Reading through the real path proves that
    // the content went to the target and that the link was not replaced by a file.
    EXPECT_EQ(test::read_file(real), "{\n  \"env\": {\n    \"KEEP\": \"1\",\n    \"ROOK\": \"" +
                                         exe + "\",\n    \"LIVE\": \"" + exe + " live\"\n  }\n}");
}

// The integers do not fit in 64 bits, and 1.50, 1e5 and -0.0 could be printed differently after a
// trip through a double. The user's values must therefore be carried as text. ROOK is the number 7
// here and is replaced by a string, as it is one of the two keys the hook owns.
TEST_F(SettingsSync, NumbersItDoesNotSetKeepTheirText) {
    test::write_file(settings(),
                     R"({"big":123456789012345678901234567890,"neg":-98765432109876543210,)"
                     R"("f":1.50,"e":1e5,"z":-0.0,"n":[1,2.0],"env":{"ROOK":7}})");
    auto r = start(input(kUuidB, "resume"));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(settings()),
              "{\n  \"big\": 123456789012345678901234567890,\n  \"neg\": "
              "-98765432109876543210,\n  \"f\": 1.50,\n  \"e\": 1e5,\n  \"z\": -0.0,\n  "
              "\"n\": [\n    1,\n    2.0\n  ],\n  " +
                  expected_env() + "\n}");
}

// The two values are out of date in each case, so a write would be due. A file without the write
// bit or with a second hard link is nevertheless kept as it is, and the hook still ends with 0.
TEST_F(SettingsSync, AFileItMayNotReplaceIsLeftWithOneWarning) {
    const std::string before = R"({"env":{"ROOK":"/old","LIVE":"/old live"}})";
    const fs::path other = user_.path() / "linked-settings.json";
    struct Case {
        std::string name;
        fs::perms mode;
        bool hard_link;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"read-only", fs::perms(0400), false, " is read-only; left as it is"},
        {"no write bit for anyone", fs::perms(0444), false, " is read-only; left as it is"},
        {"hard-linked", fs::perms(0600), true, " has 2 hard links"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The file from the round before may be read-only and may share its content with the other
        // name. Both names are removed first, so that each case starts with a new file and a link
        // count of 1.
        fs::remove(settings());
        fs::remove(other);
        test::write_file(settings(), before);
        fs::permissions(settings(), c.mode);
        if (c.hard_link) fs::create_hard_link(settings(), other);
        fs::remove(env_file_);
        auto r = start(input(kUuidB, "resume"));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(test::read_file(settings()), before);
        EXPECT_EQ(fs::status(settings()).permissions(), c.mode);
        // Replacing the file by a rename would drop the count to 1 and part the two names, so the
        // count shows that this did not happen.
        EXPECT_EQ(fs::hard_link_count(settings()), c.hard_link ? 2u : 1u);
        const std::string warning = "[rook] settings.json sync: " + settings().string() + c.why;
        // First and last occurrence at the same place means that the warning appears no more than
        // once. Both would also be equal if it were missing, which the next check rules out.
        EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << r.err;
        EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
        // The warning carries the values that should be there, so the user can enter them by hand.
        EXPECT_NE(r.err.find("ROOK=" + exe_path() + " LIVE=" + exe_path() + " live)"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("synced"), std::string::npos) << r.err;
    }
}

// An empty CLAUDE_CONFIG_DIR counts as not set, and .claude under HOME is used in its place. The
// values are merged into an empty object there.
TEST_F(SettingsSync, WithoutConfigDirTheHomeDirectoryServes) {
    fs::create_directories(user_.path() / ".claude");
    test::write_file(user_.path() / ".claude" / "settings.json", "{}");
    auto r = start(input(kUuidB, "resume"), {{"CLAUDE_CONFIG_DIR", ""}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(user_.path() / ".claude" / "settings.json"),
              "{\n  " + expected_env() + "\n}");

    // Now the fallback fails as well: with no config directory and an empty HOME the sync is
    // skipped with a message.
    r = start(input(kUuidB, "resume"), {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"HOME", ""}});
    EXPECT_NE(r.err.find("[rook] settings.json sync: no home dir\n"), std::string::npos) << r.err;
    // HOME still has its good value from base_env here, yet the result is "no home dir": a
    // USERPROFILE that is set, even to an empty text, is taken in preference to HOME.
    r = start(input(kUuidB, "resume"), {{"CLAUDE_CONFIG_DIR", std::nullopt}, {"USERPROFILE", ""}});
    EXPECT_NE(r.err.find("[rook] settings.json sync: no home dir\n"), std::string::npos) << r.err;
}

TEST_F(SessionStartTest, SubagentHooksTakeTheirInputQuietly) {
    for (const char* hook : {"hook-subagent-start", "hook-subagent-stop"}) {
        test::RunOptions opts;
        // The input is no JSON and, at 200000 bytes, larger than the 65536 bytes a Linux pipe
        // holds by default. The hook has to read it to the end for the writer to finish, and must
        // do so without output or complaint.
        opts.stdin_text = std::string(200000, 'x');
        auto r = test::run_rook({hook}, opts);
        EXPECT_EQ(r.exit_code, 0) << hook << r.err;
        EXPECT_EQ(r.out, "") << hook;
        EXPECT_EQ(r.err, "") << hook;
    }
}

}  // namespace
}  // namespace rook
