// The plugin that installs rook into the assistant host: the hook manifest
// against the events the program serves, the plugin files against the
// version the program reports, the slash commands against the texts that
// name them, and scripts/install-plugin.sh and scripts/uninstall-plugin.sh
// run against a temporary configuration directory with a stand-in for the
// host's `claude plugin` commands.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "cli/parse.h"
#include "common/process/handoff.h"
#include "common/transport/registry.h"
#include "maintenance/primer.h"
#include "maintenance/version_changelog.h"
#include "platform/pid.h"
#include "session_start/resume.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::ProcResult;
using test::RunOptions;
using test::TempDir;

const fs::path kPluginDir = test::source_dir() / "plugin";
const fs::path kInstallScript = test::source_dir() / "scripts" / "install-plugin.sh";
const fs::path kUninstallScript = test::source_dir() / "scripts" / "uninstall-plugin.sh";

nlohmann::json read_json(const fs::path& p) {
    auto j = nlohmann::json::parse(test::read_file(p), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << p << " is not JSON";
    return j;
}

std::string version() { return std::string(package_version()); }

// What the host runs for each event, and the matcher that narrows it.
struct HookEntry {
    std::string event;
    std::string matcher;  // empty: every occurrence of the event
    std::string command;  // the rook command
};

const std::vector<HookEntry>& expected_hooks() {
    static const std::vector<HookEntry> entries = {
        {"SessionStart", "", "plugin-session-start"},
        {"Notification", "idle_prompt", "hook-idle"},
        {"PreToolUse", "*", "hook-check"},
        {"UserPromptSubmit", "", "hook-prompt"},
        {"SubagentStart", "", "hook-subagent-start"},
        {"SubagentStop", "", "hook-subagent-stop"},
        {"Stop", "", "hook-stop"},
    };
    return entries;
}

std::string manifest_command(const std::string& rook_command) {
    return "\"${CLAUDE_PLUGIN_ROOT}/rook\" " + rook_command;
}

TEST(HookManifest, ServesExactlyTheHostEventsWithTheirCommands) {
    auto manifest = read_json(kPluginDir / "hooks" / "hooks.json");
    ASSERT_TRUE(manifest.contains("hooks") && manifest["hooks"].is_object());
    const auto& hooks = manifest["hooks"];

    std::vector<std::string> events;
    for (const auto& [event, groups] : hooks.items()) events.push_back(event);
    std::vector<std::string> wanted;
    for (const auto& e : expected_hooks()) wanted.push_back(e.event);
    std::sort(events.begin(), events.end());
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(events, wanted);

    for (const auto& e : expected_hooks()) {
        SCOPED_TRACE(e.event);
        ASSERT_TRUE(hooks.contains(e.event));
        const auto& groups = hooks[e.event];
        ASSERT_TRUE(groups.is_array());
        ASSERT_EQ(groups.size(), 1u);
        const auto& group = groups[0];
        if (e.matcher.empty()) {
            EXPECT_FALSE(group.contains("matcher"));
        } else {
            EXPECT_EQ(group.value("matcher", ""), e.matcher);
        }
        ASSERT_TRUE(group.contains("hooks") && group["hooks"].is_array());
        ASSERT_EQ(group["hooks"].size(), 1u);
        const auto& hook = group["hooks"][0];
        EXPECT_EQ(hook.value("type", ""), "command");
        EXPECT_EQ(hook.value("command", ""), manifest_command(e.command));
    }
}

TEST(HookManifest, EveryCommandIsOneTheProgramAccepts) {
    for (const auto& e : expected_hooks()) {
        SCOPED_TRACE(e.command);
        const auto* decl = cli::root_command().find_subcommand(e.command);
        ASSERT_NE(decl, nullptr);
        EXPECT_EQ(decl->name, e.command);
        EXPECT_TRUE(decl->args.empty()) << "a hook command takes its input on standard input";
        auto parsed = cli::parse_cli({"rook", e.command});
        EXPECT_TRUE(parsed.ok());
    }
}

// Realistic standard input of each event, shaped like the host's.
std::string hook_input(const std::string& event, const fs::path& cwd) {
    nlohmann::ordered_json in;
    in["session_id"] = "0b7f5f3e-7d5a-4d7e-9a57-3d2a64f1c1aa";
    in["transcript_path"] = (cwd / "transcript.jsonl").string();
    in["cwd"] = cwd.string();
    in["hook_event_name"] = event;
    if (event == "SessionStart") in["source"] = "startup";
    if (event == "UserPromptSubmit") {
        in["prompt_id"] = "5d1c2a90-1f7e-4a55-b1d8-8e0c7f3a9b21";
        in["permission_mode"] = "default";
        in["prompt"] = "hello";
    }
    if (event == "PreToolUse") {
        in["tool_name"] = "Bash";
        in["tool_input"] = {{"command", "ls"}};
        in["tool_use_id"] = "toolu_01";
    }
    if (event == "Notification") {
        in["message"] = "Claude is waiting for your input";
        in["notification_type"] = "idle_prompt";
    }
    if (event == "SubagentStart" || event == "SubagentStop") {
        in["agent_id"] = "a1";
        in["agent_type"] = "general-purpose";
    }
    if (event == "SubagentStop") in["last_assistant_message"] = "done";
    if (event == "Stop") in["stop_hook_active"] = false;
    return in.dump();
}

// The host runs each command through a shell with CLAUDE_PLUGIN_ROOT set. A
// hook that exits 2 would block the tool call or erase the prompt, so none
// may; a built one succeeds on a fresh home tree.
TEST(HookManifest, EachCommandRunsFromThePluginRootWithoutBlockingTheHost) {
    TempDir tmp;
    const fs::path root = tmp.path() / "plugin cache" / "tyx" / version();
    fs::create_directories(root);
    fs::copy_file(test::rook_binary(), root / "rook");
    const fs::path home = tmp.path() / "home";
    const fs::path project = tmp.path() / "project";
    fs::create_directories(home);
    fs::create_directories(project);

    auto manifest = read_json(kPluginDir / "hooks" / "hooks.json");
    for (const auto& e : expected_hooks()) {
        SCOPED_TRACE(e.event);
        std::string command = manifest["hooks"][e.event][0]["hooks"][0].value("command", "");
        RunOptions opts;
        opts.stdin_text = hook_input(e.event, project);
        opts.cwd = project;
        opts.env = {{"CLAUDE_PLUGIN_ROOT", root.string()},
                    {"TYX_HOME", (tmp.path() / "tyx").string()},
                    {"HOME", home.string()},
                    {"CLAUDE_CONFIG_DIR", (home / ".claude").string()},
                    {"CLAUDE_ENV_FILE", std::nullopt},
                    {"CLAUDE_CODE_TEAM_NAME", std::nullopt},
                    {"ROOK_SESSION_ID", std::nullopt},
                    {"ROOK_ECHO_COMMUNE", std::nullopt},
                    {"TYX_TRACE", std::nullopt}};
        ProcResult r = test::run_program("/bin/sh", {"-c", command}, opts);
        EXPECT_NE(r.exit_code, 2) << r.err;
        EXPECT_NE(r.exit_code, 127) << "the shell did not find the program: " << r.err;
        if (r.err.find("is not available in this build") == std::string::npos) {
            EXPECT_EQ(r.exit_code, 0) << r.err;
        }
    }
}

// The Stop hook as the host runs it: its answer is the host's Stop-hook
// object, {"decision":"block","reason":...}, given once per version (the
// last-seen-version record is written before the answer), never while the
// assistant already continues for a Stop hook, and never in the program's
// own headless runs, where it would replace the run's reply.
TEST(HookManifest, StopHookGivesEachNoticeOnceInTheHostsShape) {
    TempDir tmp;
    const fs::path root = tmp.path() / "vantrel-marketplace" / "tyx" / version();
    fs::create_directories(root);
    fs::copy_file(test::rook_binary(), root / "rook");
    fs::copy_file(kPluginDir / "CHANGELOG.md", root / "CHANGELOG.md");
    const fs::path tyx = tmp.path() / "tyx";
    const fs::path seen = tyx / "last-seen-version.json";
    const std::string command =
        read_json(kPluginDir / "hooks" / "hooks.json")["hooks"]["Stop"][0]["hooks"][0].value(
            "command", "");
    const std::string old_text = "1.10.9";
    ASSERT_TRUE(*parse_semver_tuple(old_text) < *parse_semver_tuple(version()));

    // The hook as the host runs it: through a shell, in an interactive
    // session, or in a user's headless `claude -p` run.
    auto stop = [&](bool active, std::map<std::string, std::optional<std::string>> extra = {},
                    bool headless = false) {
        nlohmann::ordered_json in = nlohmann::ordered_json::parse(hook_input("Stop", tmp.path()));
        in["stop_hook_active"] = active;
        RunOptions opts;
        opts.stdin_text = in.dump();
        opts.cwd = tmp.path();
        opts.env = {{"CLAUDE_PLUGIN_ROOT", root.string()},
                    {"TYX_HOME", tyx.string()},
                    {"ROOK_PSYCHE_RUN", std::nullopt},
                    {"ROOK_ECHO_COMMUNE", std::nullopt},
                    {"TYX_OVERRIDE_PKG_VERSION", std::nullopt}};
        for (auto& [k, v] : extra) opts.env[k] = v;
        std::vector<std::string> argv = {"/bin/sh", "-c", command};
        if (headless) argv.insert(argv.begin(), "-p");
        ProcResult r = test::run_program(test::helper_path("claude"), argv, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    };
    // The reason of a blocking answer; the answer holds nothing else.
    auto reason_of = [](const std::string& out) {
        EXPECT_TRUE(out.ends_with("\n")) << out;
        auto answer = nlohmann::json::parse(out, nullptr, false);
        EXPECT_TRUE(answer.is_object()) << out;
        if (!answer.is_object()) return std::string();
        EXPECT_EQ(answer.size(), 2u) << out;
        EXPECT_EQ(answer.value("decision", ""), "block");
        return answer.value("reason", "");
    };
    auto sentinel = [&] { return fs::exists(seen) ? test::read_file(seen) : std::string(); };
    const std::string current = R"({"version":")" + version() + R"("})";

    // The program's own headless runs: silent, and the notice stays due.
    for (const char* marker : {"ROOK_PSYCHE_RUN", "ROOK_ECHO_COMMUNE"}) {
        SCOPED_TRACE(marker);
        EXPECT_EQ(stop(false, {{marker, "1"}}), "");
        EXPECT_FALSE(fs::exists(seen));
    }

    // A user's headless run offers no way to ask the user: silent, and the
    // primer stays due for the next interactive session.
    EXPECT_EQ(stop(false, {}, /*headless=*/true), "");
    EXPECT_FALSE(fs::exists(seen));

    // A first installation: the primer, once.
    EXPECT_TRUE(reason_of(stop(false)).starts_with("<tyx-primer>\n"));
    EXPECT_EQ(sentinel(), current);
    EXPECT_EQ(stop(false), "");

    // An update from an older version: the changelog notice, once; not
    // while the assistant already continues for a Stop hook, nor in a
    // headless run of the program's own.
    RunOptions in_home;
    in_home.env["TYX_HOME"] = tyx.string();
    ASSERT_EQ(test::run_rook({"version-remind", old_text}, in_home).exit_code, 0);
    EXPECT_EQ(stop(true), "");
    EXPECT_EQ(stop(false, {{"ROOK_PSYCHE_RUN", "1"}}), "");
    EXPECT_EQ(stop(false, {}, /*headless=*/true), "");
    EXPECT_EQ(sentinel(), R"({"version":")" + old_text + R"("})");
    const std::string notice = reason_of(stop(false));
    EXPECT_TRUE(notice.starts_with("<tyx-version-changelog>\n  <old>" + old_text +
                                   "</old>\n  <new>" + version() + "</new>\n"))
        << notice;
    EXPECT_NE(notice.find("<changelog_path>$CLAUDE_PLUGIN_ROOT/CHANGELOG.md</changelog_path>"),
              std::string::npos);
    EXPECT_EQ(sentinel(), current);
    EXPECT_EQ(stop(false), "");
}

TEST(PluginFiles, AgreeOnTheVersionTheProgramReports) {
    auto plugin = read_json(kPluginDir / ".claude-plugin" / "plugin.json");
    EXPECT_EQ(plugin.value("name", ""), "tyx");
    EXPECT_EQ(plugin.value("version", ""), version());

    auto market = read_json(kPluginDir / ".claude-plugin" / "marketplace.json");
    EXPECT_EQ(market.value("name", ""), "vantrel");
    ASSERT_TRUE(market.contains("owner") && market["owner"].contains("name"));
    ASSERT_TRUE(market.contains("plugins") && market["plugins"].is_array());
    ASSERT_EQ(market["plugins"].size(), 1u);
    const auto& entry = market["plugins"][0];
    EXPECT_EQ(entry.value("name", ""), "tyx");
    EXPECT_EQ(entry.value("source", ""), "./tyx/" + version());
    EXPECT_EQ(entry.value("version", ""), version());

    auto reported = test::run_rook({"--version"});
    EXPECT_EQ(reported.out, "rook " + version() + "\n");
}

TEST(PluginFiles, ChangelogOpensWithTheCurrentVersion) {
    auto entries = parse_changelog(test::read_file(kPluginDir / "CHANGELOG.md"));
    ASSERT_FALSE(entries.empty());
    auto current = parse_semver_tuple(version());
    ASSERT_TRUE(current.has_value());
    EXPECT_EQ(entries.front().version, *current);
    EXPECT_EQ(entries.front().date.size(), 10u);
    EXPECT_NE(entries.front().body.find("### "), std::string::npos);
    // The update notice counts the sections between two versions: one per
    // version, newest first.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_LT(entries[i].version, entries[i - 1].version);
    }
}

// The slash commands the plugin ships: the names of plugin/commands/*.md,
// which the host knows as /tyx:<name>.
std::set<std::string> shipped_commands() {
    std::set<std::string> shipped;
    for (const auto& e : fs::directory_iterator(kPluginDir / "commands")) {
        EXPECT_EQ(e.path().extension(), ".md") << e.path();
        shipped.insert(e.path().stem().string());
    }
    return shipped;
}

// The host's own slash commands that a text may name.
const std::set<std::string> kHostCommands = {"clear", "compact", "plugin", "reload-plugins",
                                             "resume"};
// Directories at the root that a text names as paths ("the `/proc` files").
const std::set<std::string> kRootPaths = {"bin", "dev", "proc", "tmp", "usr"};

// Every slash command a text names, as the host would read it: "/tyx:<name>"
// a command of the plugin, a bare "/<name>" (standing alone: after a blank,
// quote, backtick or bracket, and not followed by more path) one of the
// host's own. A problem per name that does not exist.
std::vector<std::string> unknown_slash_commands(const std::string& text,
                                                const std::set<std::string>& shipped,
                                                std::set<std::string>* named = nullptr) {
    static const std::regex prefixed(R"(/tyx:([a-z][a-z0-9-]*))");
    static const std::regex bare(R"((?:^|[\s`"'(])/([a-z][a-z0-9-]*)(?=[\s`"'),.;]|$))");
    std::vector<std::string> problems;
    for (std::sregex_iterator it(text.begin(), text.end(), prefixed), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (named) named->insert("tyx:" + name);
        if (!shipped.contains(name)) {
            problems.push_back("/tyx:" + name + ": the plugin ships no such command");
        }
    }
    for (std::sregex_iterator it(text.begin(), text.end(), bare), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (kRootPaths.contains(name)) continue;
        if (named) named->insert(name);
        if (kHostCommands.contains(name)) continue;
        problems.push_back("/" + name + ": not a command of the host" +
                           (shipped.contains(name) ? " (the plugin's is /tyx:" + name + ")" : ""));
    }
    return problems;
}

TEST(PluginFiles, SlashCommandCheckerTellsTheHostsNamesApart) {
    const std::set<std::string> shipped = {"live", "send"};
    struct Case {
        std::string text;
        std::size_t problems;
    };
    const std::vector<Case> cases = {
        {"Call `/tyx:live` in any session, then /clear.", 0},
        {"Call `/live` in any session", 1},
        {"check with `/list-agents` and /tyx:nosuch", 2},
        {"paths: /tmp/x, `/proc` files, build/plain/rook, <config>/vantrel-marketplace", 0},
        {"run /plugin to reinstall (or `/reload-plugins`)", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unknown_slash_commands(c.text, shipped).size(), c.problems) << c.text;
    }
}

// Every text the program, the plugin, the scripts, the README or docs/ shows names
// slash commands as the host knows them: the plugin's by the plugin's name,
// each one the plugin ships, and otherwise only the host's own.
TEST(PluginFiles, EverySlashCommandATextNamesExists) {
    const std::set<std::string> shipped = shipped_commands();
    std::map<std::string, std::string> texts = {
        {"listener block", resume::listener_block("bob")},
        {"hook perch block", resume::hook_perch_block("bob")},
        {"stopped listener block", resume::stopped_listener_block("bob")},
        {"live block", resume::live_block("al")},
        {"live block without a listener", resume::live_block("al", false)},
        {"orphan warning", resume::orphan_warning("al")},
        {"primer", build_primer_body()},
        {"changelog notice", build_block_reason("1.0.0", version(), "2026-01-01", "2026-02-01", 2,
                                                true)},
        {"changelog notice, unresolved",
         build_block_reason("1.0.0", version(), std::nullopt, std::nullopt, 1, false)},
    };
    // The help of every command and subcommand.
    std::function<void(const cli::CommandDecl&, std::vector<std::string>, std::string)> add_help =
        [&](const cli::CommandDecl& decl, std::vector<std::string> path, std::string name) {
            texts["rook" + name + " --help"] = cli::help_text(path);
            for (const auto& sub : decl.subcommands) {
                auto next = path;
                next.emplace_back(sub.name);
                add_help(sub, next, name + " " + std::string(sub.name));
            }
        };
    add_help(cli::root_command(), {}, "");
    for (const auto& e : fs::directory_iterator(kPluginDir / "commands")) {
        texts[e.path().string()] = test::read_file(e.path());
    }
    for (const auto& e : fs::directory_iterator(test::source_dir() / "scripts")) {
        if (e.path().extension() == ".sh") texts[e.path().string()] = test::read_file(e.path());
    }
    texts.merge(test::doc_pages());

    std::set<std::string> named;
    for (const auto& [where, text] : texts) {
        EXPECT_EQ(text.find("$ROOK reply"), std::string::npos) << where;
        for (const auto& problem : unknown_slash_commands(text, shipped, &named)) {
            ADD_FAILURE() << where << ": " << problem;
        }
    }
    // The texts do name the plugin's commands.
    for (const auto* name : {"tyx:force-stop", "tyx:listen", "tyx:live", "tyx:send", "clear"}) {
        EXPECT_TRUE(named.contains(name)) << name;
    }
}

// The first thing a user of a fresh installation meets: the Stop hook's
// primer, as the host gets it in an interactive session.
TEST(PluginFiles, FirstRunNoticeNamesOnlyCommandsThatExist) {
    TempDir tmp;
    const fs::path root = tmp.path() / "vantrel-marketplace" / "tyx" / version();
    fs::create_directories(root);
    fs::copy_file(test::rook_binary(), root / "rook");
    const std::string command =
        read_json(kPluginDir / "hooks" / "hooks.json")["hooks"]["Stop"][0]["hooks"][0].value(
            "command", "");
    RunOptions opts;
    opts.stdin_text = hook_input("Stop", tmp.path());
    opts.cwd = tmp.path();
    opts.env = {{"CLAUDE_PLUGIN_ROOT", root.string()},
                {"TYX_HOME", (tmp.path() / "tyx").string()},
                {"ROOK_PSYCHE_RUN", std::nullopt},
                {"ROOK_ECHO_COMMUNE", std::nullopt}};
    ProcResult r = test::run_program(test::helper_path("claude"), {"/bin/sh", "-c", command}, opts);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto answer = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(answer.is_object()) << r.out;
    const std::string reason = answer.value("reason", "");
    ASSERT_TRUE(reason.starts_with("<tyx-primer>")) << reason;

    std::set<std::string> named;
    EXPECT_EQ(unknown_slash_commands(reason, shipped_commands(), &named),
              std::vector<std::string>{});
    EXPECT_EQ(named, (std::set<std::string>{"clear", "tyx:commune", "tyx:list-agents",
                                            "tyx:live", "tyx:send", "tyx:signoff"}));
}

// Each slash command tells the assistant commands the program accepts.
TEST(PluginFiles, EverySlashCommandRunsCommandsTheProgramAccepts) {
    for (const auto& e : fs::directory_iterator(kPluginDir / "commands")) {
        const std::string text = test::read_file(e.path());
        SCOPED_TRACE(e.path().string());
        EXPECT_TRUE(text.starts_with("---\ndescription: ")) << text;
        EXPECT_EQ(text.find("$ROOK reply"), std::string::npos) << text;
        // "$ROOK <command>" and "$LIVE <subcommand>" name real ones.
        const std::regex uses(R"(\$(ROOK|LIVE) ([a-z][a-z-]*))");
        int commands = 0;
        for (std::sregex_iterator it(text.begin(), text.end(), uses), end; it != end; ++it) {
            ++commands;
            const auto* level = &cli::root_command();
            if ((*it)[1] == "LIVE") level = level->find_subcommand("live");
            ASSERT_NE(level, nullptr);
            EXPECT_NE(level->find_subcommand((*it)[2].str()), nullptr) << (*it)[0];
        }
        EXPECT_GT(commands, 0);
    }
}

// /tyx:send followed as written by a session that has no perch: `whoami`
// fails with the text the command quotes, and the command line it gives for
// that case sends the message.
TEST(PluginFiles, SendCommandWorksWithoutAPerch) {
    const std::string text = test::read_file(kPluginDir / "commands" / "send.md");
    TempDir tmp;
    RunOptions opts;
    opts.cwd = tmp.path();
    opts.env = {{"TYX_HOME", (tmp.path() / "tyx").string()},
                {"ROOK", test::rook_binary().string()},
                {"ROOK_SESSION_ID", "0b7f5f3e-7d5a-4d7e-9a57-3d2a64f1c1aa"}};
    ProcResult whoami =
        test::run_program(test::helper_path("claude"), {"/bin/sh", "-c", "$ROOK whoami"}, opts);
    EXPECT_NE(whoami.exit_code, 0);
    std::string failure = whoami.err.substr(0, whoami.err.find('\n'));
    ASSERT_FALSE(failure.empty());
    // The text may wrap the quoted message over two lines.
    std::string flowing = std::regex_replace(text, std::regex("\n"), " ");
    EXPECT_NE(flowing.find("(\"" + failure + "\")"), std::string::npos) << failure;

    ASSERT_EQ(test::run_rook({"setup", "bob"}, opts).exit_code, 0);
    const std::regex without(R"((printf .*\$ROOK send <target>) +# without one)");
    std::smatch line;
    ASSERT_TRUE(std::regex_search(text, line, without)) << text;
    std::string command = std::regex_replace(line[1].str(), std::regex("<message>"), "hi");
    command = std::regex_replace(command, std::regex("<target>"), "bob");
    ProcResult sent =
        test::run_program(test::helper_path("claude"), {"/bin/sh", "-c", command}, opts);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n");
    ProcResult got = test::run_rook({"poll", "bob", "--once"}, opts);
    EXPECT_NE(got.out.find(">hi</EVENT>"), std::string::npos) << got.out;
}

// ---- scripts/install-plugin.sh ----

// path -> "d <mode>", "f <mode> <content>" or "l <target>" for a whole tree.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string mode = std::to_string(st.st_mode & 07777);
        std::string rel = fs::relative(e.path(), root).string();
        if (S_ISLNK(st.st_mode)) {
            out[rel] = "l " + fs::read_symlink(e.path()).string();
        } else if (S_ISDIR(st.st_mode)) {
            out[rel] = "d " + mode;
        } else {
            out[rel] = "f " + mode + " " + test::read_file(e.path());
        }
    }
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

class InstallScript : public ::testing::Test {
protected:
    InstallScript() {
        fs::create_directories(home_);
        fs::create_directories(bin_);
        fs::create_symlink(test::helper_path("claude_plugin_host"), bin_ / "claude");
    }

    // Runs a script under umask 000, so every mode it leaves is one it set.
    // `env` is laid over the fixture's environment; `cwd` is the working
    // directory (default: the temporary directory).
    ProcResult run_script(const fs::path& script, const std::vector<std::string>& args,
                          bool with_host = true,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          const std::optional<fs::path>& cwd = std::nullopt) {
        std::string line = "umask 000; exec bash \"$0\"";
        for (std::size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> argv = {"-c", line, script.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opts;
        opts.cwd = tmp_.path();
        std::string path = "/usr/bin:/bin";
        if (with_host) path = bin_.string() + ":" + path;
        opts.env = {{"PATH", path},
                    {"HOME", home_.string()},
                    {"CLAUDE_CONFIG_DIR", config_.string()},
                    {"CLAUDE_STAND_IN_LOG", host_log_.string()},
                    {"TYX_HOME", tyx_.string()},
                    {"CLAUDE_ENV_FILE", std::nullopt},
                    {"ROOK_SESSION_ID", std::nullopt}};
        for (const auto& [k, v] : env) opts.env[k] = v;
        if (cwd) opts.cwd = *cwd;
        // A script copies and compares the program and runs the host's
        // commands: on a busy machine that outlasts the runner's default
        // bound, which is no measure of anything here.
        opts.timeout_ms = static_cast<int>(3 * test::kPatience.count());
        return test::run_program("/bin/sh", argv, opts);
    }

    // The status `claude plugin list` gives tyx@vantrel for a configuration
    // directory (none: the default, ~/.claude), asked from a directory that
    // is no project; empty when it is not listed.
    std::string host_status(const std::optional<fs::path>& config) {
        const fs::path neutral = tmp_.path() / "neutral";
        fs::create_directories(neutral);
        RunOptions opts;
        opts.cwd = neutral;
        opts.env = {{"HOME", home_.string()},
                    {"CLAUDE_STAND_IN_LOG", std::nullopt},
                    {"CLAUDE_CONFIG_DIR",
                     config ? std::optional<std::string>(config->string()) : std::nullopt}};
        ProcResult r = test::run_program(bin_ / "claude", {"plugin", "list"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        fs::remove_all(neutral);
        const auto at = r.out.find("\xe2\x9d\xaf tyx@vantrel\n");
        if (at == std::string::npos) return "";
        const auto status = r.out.find("    Status: ", at);
        if (status == std::string::npos) return "";
        const auto from = status + std::string("    Status: ").size();
        return r.out.substr(from, r.out.find('\n', from) - from);
    }

    ProcResult install(const std::vector<std::string>& args, bool with_host = true,
                       const std::map<std::string, std::optional<std::string>>& env = {},
                       const std::optional<fs::path>& cwd = std::nullopt) {
        return run_script(kInstallScript, args, with_host, env, cwd);
    }

    ProcResult install_built() { return install({"--binary", test::rook_binary().string()}); }

    // A process of the fixture's home tree started from `program`, once the
    // registry names `perch` (a listener, or a `ring` waiting as `perch`).
    test::BackgroundProcess listen_as(const fs::path& program, const std::vector<std::string>& args,
                                      const std::string& perch, const std::string& stdin_text = "") {
        test::BackgroundProcess::Options opts;
        opts.env = {{"TYX_HOME", tyx_.string()}, {"ROOK_SESSION_ID", std::nullopt}};
        opts.stdin_text = stdin_text;
        test::BackgroundProcess p(program, args, opts);
        EXPECT_TRUE(
            test::wait_until([&] { return registry_row(perch, tyx_ / "rookery").has_value(); }))
            << perch << ": " << p.stderr_text();
        return p;
    }

    // What the fixture's live agent runs with: a project directory, and the
    // fake assistant, which answers every run, on the PATH as the host.
    RunOptions live_agent_options() {
        const fs::path assistant_bin = tmp_.path() / "assistant-bin";
        const fs::path project = tmp_.path() / "project";
        if (!fs::exists(assistant_bin)) {
            fs::create_directories(assistant_bin);
            fs::create_symlink(test::helper_path("fake_assistant"), assistant_bin / "claude");
        }
        fs::create_directories(project);
        RunOptions opts;
        opts.cwd = project;
        opts.env = {{"TYX_HOME", tyx_.string()},
                    {"ROOK_SESSION_ID", std::nullopt},
                    {"TYX_WRAPPER_HANDOFF", std::nullopt},
                    {"PATH", assistant_bin.string() + ":/usr/bin:/bin"},
                    {"CLAUDE_CONFIG_DIR", (tmp_.path() / "assistant-config").string()}};
        return opts;
    }

    // The live agent `self` started from `program`: its psyche wrapper's pid
    // and its inner poll's registry row, once it listens; nothing when it
    // did not start.
    std::optional<std::pair<pid_t, RegistryRow>> start_live_agent(const fs::path& program,
                                                                  const std::string& self) {
        auto started = test::run_program(program, {"live", "start", self, "--period", "600"},
                                         live_agent_options());
        EXPECT_EQ(started.exit_code, 0) << started.err;
        const fs::path rookery = tyx_ / "rookery";
        const std::string wrapper = test::read_file(rookery / (".psyche-wrapper-" + self + ".pid"));
        EXPECT_FALSE(wrapper.empty());
        std::optional<RegistryRow> inner;
        EXPECT_TRUE(test::wait_until(
            [&] { return (inner = registry_row(self + "-psyche", rookery)).has_value(); }));
        if (started.exit_code != 0 || wrapper.empty() || !inner) return std::nullopt;
        return std::pair<pid_t, RegistryRow>(static_cast<pid_t>(std::stol(wrapper)), *inner);
    }

    std::string host_calls() const {
        return fs::exists(host_log_) ? test::read_file(host_log_) : std::string();
    }

    // Where the host runs a version from: in place, in the marketplace.
    fs::path version_dir(const std::string& v) const {
        return config_ / "vantrel-marketplace" / "tyx" / v;
    }

    // A copy of the plugin files made to claim another version, and a
    // stand-in executable that reports it.
    fs::path plugin_copy(const std::string& v, const std::string& reported) {
        fs::path dir = tmp_.path() / ("plugin-" + v);
        fs::copy(kPluginDir, dir, fs::copy_options::recursive);
        auto swap = [&](const fs::path& file) {
            std::string text = test::read_file(file);
            text = std::regex_replace(text, std::regex(version()), v);
            test::write_file(file, text);
        };
        swap(dir / ".claude-plugin" / "plugin.json");
        swap(dir / ".claude-plugin" / "marketplace.json");
        std::string changelog = test::read_file(dir / "CHANGELOG.md");
        auto at = changelog.find("\n## [") + 1;
        changelog.insert(at, "## [" + v + "] - 2027-01-02\n\n### Fixed\n\n- Something.\n\n");
        test::write_file(dir / "CHANGELOG.md", changelog);
        fs::path exe = dir / "rook-build";
        test::write_file(exe, "#!/bin/sh\necho 'rook " + reported + "'\n");
        fs::permissions(exe, fs::perms::owner_all);
        return dir;
    }

    TempDir tmp_;
    fs::path home_ = tmp_.path() / "home";
    fs::path config_ = tmp_.path() / "config";
    fs::path bin_ = tmp_.path() / "host-bin";
    fs::path host_log_ = tmp_.path() / "host-calls.log";
    fs::path tyx_ = tmp_.path() / "tyx";
};

TEST_F(InstallScript, StopsWithAClearMessageWhenTheHostIsNotInstalled) {
    if (fs::exists("/usr/bin/claude") || fs::exists("/bin/claude")) {
        GTEST_SKIP() << "a host is installed system-wide";
    }
    auto r = install({"--binary", test::rook_binary().string()}, /*with_host=*/false);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the assistant host 'claude' is not installed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Nothing was changed"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(config_));
    EXPECT_TRUE(snapshot(home_).empty());
}

TEST_F(InstallScript, InstallsTheVersionDirectoryWhereTheHostAndTheTrampolineLook) {
    auto r = install_built();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(host_calls(),
              "plugin marketplace list\nplugin marketplace add " +
                  (config_ / "vantrel-marketplace").string() +
                  "\nplugin list\nplugin install tyx@vantrel --scope user\nplugin list\n");

    const fs::path installed = version_dir(version());
    EXPECT_NE(r.out.find("the host runs it from " + installed.string() + "\n"), std::string::npos)
        << r.out;
    EXPECT_EQ(test::read_file(installed / "rook"), test::read_file(test::rook_binary()));
    EXPECT_EQ(mode_of(installed / "rook"), 0755u);
    std::vector<std::string> files = {"hooks/hooks.json", ".claude-plugin/plugin.json",
                                      "CHANGELOG.md"};
    for (const auto& e : fs::directory_iterator(kPluginDir / "commands")) {
        files.push_back("commands/" + e.path().filename().string());
    }
    for (const auto& f : files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(test::read_file(installed / f), test::read_file(kPluginDir / f));
        EXPECT_EQ(mode_of(installed / f), 0644u);
    }
    // The installed program runs from its version directory.
    auto reported = test::run_program(installed / "rook", {"--version"});
    EXPECT_EQ(reported.out, "rook " + version() + "\n");

    // The host's manifest names the version directory, as the handoff reads it.
    auto manifest = read_json(config_ / "plugins" / "installed_plugins.json");
    EXPECT_EQ(extract_install_path(manifest), installed.string());
    EXPECT_FALSE(fs::exists(config_ / "plugins" / "cache"));

    // Nothing the script or the host's step made is writable by others:
    // directories and the executable 0755, the rest 0644.
    for (const fs::path& tree : {config_ / "vantrel-marketplace"}) {
        for (const auto& e : fs::recursive_directory_iterator(tree)) {
            SCOPED_TRACE(e.path().string());
            mode_t m = mode_of(e.path());
            if (e.is_directory() || e.path().filename() == "rook") {
                EXPECT_EQ(m, 0755u);
            } else {
                EXPECT_EQ(m, 0644u);
            }
        }
    }
    // Only the host's configuration directory was written to.
    EXPECT_TRUE(snapshot(home_).empty());
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(tmp_.path())) top.push_back(e.path().filename());
    std::sort(top.begin(), top.end());
    EXPECT_EQ(top, (std::vector<std::string>{"config", "home", "host-bin", "host-calls.log"}));
}

TEST_F(InstallScript, RunningItAgainChangesNothing) {
    ASSERT_EQ(install_built().exit_code, 0);
    auto before = snapshot(config_);
    fs::remove(host_log_);

    auto again = install_built();
    ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
    EXPECT_EQ(snapshot(config_), before);
    // The second run refreshes what the first registered.
    EXPECT_EQ(host_calls(),
              "plugin marketplace list\nplugin marketplace update vantrel\nplugin list\n"
              "plugin update tyx@vantrel --scope user\nplugin list\n");
}

// A program rebuilt without a version change reaches the hooks at once: the
// host runs the version directory in place.
TEST_F(InstallScript, ARebuiltProgramOfTheSameVersionReplacesTheOneTheHostRuns) {
    ASSERT_EQ(install_built().exit_code, 0);
    fs::path src = plugin_copy(version(), version());
    test::write_file(src / "commands" / "extra.md", "---\ndescription: x\n---\nx\n");
    fs::remove(src / "commands" / "send.md");

    auto r = install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(test::read_file(version_dir(version()) / "rook"),
              test::read_file(src / "rook-build"));
    EXPECT_EQ(mode_of(version_dir(version()) / "rook"), 0755u);
    EXPECT_EQ(test::read_file(version_dir(version()) / "CHANGELOG.md"),
              test::read_file(src / "CHANGELOG.md"));
    // The commands are exactly the new copy's.
    EXPECT_TRUE(fs::exists(version_dir(version()) / "commands" / "extra.md"));
    EXPECT_FALSE(fs::exists(version_dir(version()) / "commands" / "send.md"));
}

// The SessionStart hook of a session that runs `exe`, with its env file.
ProcResult session_start_of(const fs::path& exe, const fs::path& env_file, const fs::path& tyx) {
    RunOptions opts;
    opts.stdin_text = R"({"session_id":"0b7f5f3e-7d5a-4d7e-9a57-3d2a64f1c1aa","source":"resume"})";
    opts.env = {{"CLAUDE_ENV_FILE", env_file.string()},
                {"TYX_HOME", tyx.string()},
                {"CLAUDE_PLUGIN_ROOT", exe.parent_path().string()}};
    return test::run_program(exe, {"plugin-session-start"}, opts);
}

TEST_F(InstallScript, PutsANewerVersionBesideTheOlderOneWhereSessionsFindIt) {
    ASSERT_EQ(install_built().exit_code, 0);
    const std::string newer = "1.10.99";
    ASSERT_NE(newer, version());
    fs::path src = plugin_copy(newer, newer);

    auto r = install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const fs::path old_exe = version_dir(version()) / "rook";
    const fs::path new_exe = version_dir(newer) / "rook";
    EXPECT_EQ(test::read_file(old_exe), test::read_file(test::rook_binary()));
    EXPECT_EQ(test::read_file(new_exe), test::read_file(src / "rook-build"));
    EXPECT_TRUE(fs::exists(version_dir(newer) / "hooks" / "hooks.json"));

    // A program still running from the older directory finds the newer one
    // through the host's manifest (the executable handoff) ...
    auto target = handoff_target(config_ / "plugins" / "installed_plugins.json", old_exe);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, new_exe);

    // ... and a session started on it, among the version directories side by
    // side (the trampoline).
    const fs::path env_file = tmp_.path() / "session.env";
    auto started = session_start_of(old_exe, env_file, tyx_);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_NE(started.err.find("[rook] version trampoline: upgrading from " + version() + " to " +
                               newer),
              std::string::npos)
        << started.err;
    EXPECT_NE(test::read_file(env_file).find("export ROOK=\"" + new_exe.string() + "\"\n"),
              std::string::npos);
}

// An older version installed after a newer one would be undone at the next
// session start, which moves the session back to the newest directory: the
// script refuses it, and --force rolls back by removing the newer ones.
TEST_F(InstallScript, AnOlderVersionIsRefusedUnlessForcedAndThenStays) {
    const std::string newer = "1.10.99";
    fs::path src = plugin_copy(newer, newer);
    ASSERT_EQ(
        install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()}).exit_code,
        0);
    const auto before = snapshot(config_);
    fs::remove(host_log_);

    auto refused = install_built();
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("version " + newer + " is already installed"), std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_EQ(snapshot(config_), before);
    EXPECT_EQ(host_calls(), "");

    auto forced = install({"--binary", test::rook_binary().string(), "--force"});
    ASSERT_EQ(forced.exit_code, 0) << forced.out << forced.err;
    EXPECT_NE(forced.out.find("removing the newer version " + newer), std::string::npos)
        << forced.out;
    EXPECT_FALSE(fs::exists(version_dir(newer)));
    const fs::path exe = version_dir(version()) / "rook";
    EXPECT_EQ(extract_install_path(read_json(config_ / "plugins" / "installed_plugins.json")),
              version_dir(version()).string());

    // The next session start keeps the installed version.
    const fs::path env_file = tmp_.path() / "session.env";
    auto started = session_start_of(exe, env_file, tyx_);
    EXPECT_EQ(started.exit_code, 0) << started.err;
    EXPECT_EQ(started.err.find("version trampoline"), std::string::npos) << started.err;
    EXPECT_NE(test::read_file(env_file).find("export ROOK=\"" + exe.string() + "\"\n"),
              std::string::npos);
    EXPECT_EQ(test::read_file(exe), test::read_file(test::rook_binary()));
}

TEST_F(InstallScript, HelpIsTheScriptsOwnTextOnly) {
    for (const auto& script : {kInstallScript, kUninstallScript}) {
        SCOPED_TRACE(script.string());
        auto r = run_script(script, {"--help"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out.find("set -"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("#"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("--binary PATH"), std::string::npos) << r.out;
        EXPECT_EQ(host_calls(), "");
    }
}

// The session start's entries in the host's settings, as it writes them for
// a program run from `exe`.
std::string settings_with_env(const fs::path& exe) {
    return "{\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  },\n  \"env\": {\n    "
           "\"EDITOR\": \"vi\",\n    \"ROOK\": \"" +
           exe.string() + "\",\n    \"LIVE\": \"" + exe.string() + " live\"\n  }\n}";
}

TEST_F(InstallScript, UninstallTakesBackWhatTheInstallAndTheSessionsWrote) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path exe = version_dir(version()) / "rook";
    const fs::path settings = config_ / "settings.json";
    test::write_file(settings, settings_with_env(exe));
    test::write_file(tyx_ / "rookery" / "keep-me", "");
    fs::remove(host_log_);

    auto r = run_script(kUninstallScript, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(host_calls(),
              "plugin list\nplugin uninstall tyx@vantrel\nplugin marketplace list\n"
              "plugin marketplace remove vantrel\n");
    // Only the plugin's entries leave the settings; the rest stays in order.
    auto after = nlohmann::ordered_json::parse(test::read_file(settings));
    EXPECT_EQ(after.dump(),
              R"({"permissions":{"allow":["Bash"]},"env":{"EDITOR":"vi"}})");
    EXPECT_NE(r.err.find("removed env ROOK and LIVE"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
    auto manifest = read_json(config_ / "plugins" / "installed_plugins.json");
    EXPECT_FALSE(extract_install_path(manifest).has_value());
    // The home tree stays unless asked, and the script says where it is.
    EXPECT_TRUE(fs::exists(tyx_ / "rookery" / "keep-me"));
    EXPECT_NE(r.out.find("kept the home tree " + tyx_.string()), std::string::npos) << r.out;

    // Installed again, then removed with --purge: the home tree goes too.
    ASSERT_EQ(install_built().exit_code, 0);
    auto purged = run_script(kUninstallScript, {"--purge"});
    ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
    EXPECT_FALSE(fs::exists(tyx_));
    EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
}

// Sessions still open keep the hooks they loaded: the uninstall names each
// one that uses this configuration, and says what it will show.
TEST_F(InstallScript, UninstallNamesTheSessionsStillRunning) {
    ASSERT_EQ(install_built().exit_code, 0);
    // The host leaves its cache folder of the marketplace behind, empty.
    fs::create_directories(config_ / "plugins" / "cache" / "vantrel");
    auto session = [&](const fs::path& config, const fs::path& cwd) {
        test::BackgroundProcess::Options opts;
        opts.env = {{"CLAUDE_CONFIG_DIR", config.string()}};
        opts.cwd = cwd;
        // Ends by itself soon after the stand-in host does.
        return test::BackgroundProcess(
            test::helper_path("claude"),
            {"/bin/sh", "-c", "echo up; while kill -0 $PPID 2>/dev/null; do sleep 0.2; done"},
            opts);
    };
    const fs::path project = tmp_.path() / "project";
    fs::create_directories(project);
    auto mine = session(config_, project);
    auto other = session(tmp_.path() / "other-config", tmp_.path());
    ASSERT_EQ(mine.read_line(), "up");
    ASSERT_EQ(other.read_line(), "up");

    auto r = run_script(kUninstallScript, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(mine.pid()) + " in " +
                         fs::canonical(project).string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("pid " + std::to_string(other.pid())), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"Failed to run: Plugin directory does not exist: " +
                         (config_ / "vantrel-marketplace" / "tyx").string()),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("a session resumed later gets its old $ROOK"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(config_ / "plugins" / "cache" / "vantrel"));
    EXPECT_TRUE(fs::exists(config_ / "plugins"));

    // With no session running, none is named; a cache folder that still
    // holds something stays.
    mine.stop();
    other.stop();
    ASSERT_EQ(install_built().exit_code, 0);
    test::write_file(config_ / "plugins" / "cache" / "vantrel" / "other" / "x", "");
    auto quiet = run_script(kUninstallScript, {});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.out << quiet.err;
    EXPECT_EQ(quiet.out.find("still running"), std::string::npos) << quiet.out;
    EXPECT_TRUE(fs::exists(config_ / "plugins" / "cache" / "vantrel" / "other" / "x"));
}

TEST_F(InstallScript, UninstallLeavesSettingsThatNoLongerNameThePlugin) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path settings = config_ / "settings.json";
    struct Case {
        std::string name;
        std::string text;
    };
    const fs::path elsewhere = tmp_.path() / "own-build" / "rook";
    const std::vector<Case> cases = {
        {"the user's own rook", settings_with_env(elsewhere)},
        {"a path that only starts like the plugin's",
         settings_with_env(config_ / "vantrel-marketplace" / "tyx-other" / "rook")},
        {"no env", "{\n  \"model\": \"x\"\n}"},
        {"not JSON", "{ not json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(settings, c.text);
        auto r = run_script(kUninstallScript, {"--binary", test::rook_binary().string()});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(test::read_file(settings), c.text);
        EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
        fs::remove(settings);
        ASSERT_EQ(install_built().exit_code, 0);
    }
}

TEST_F(InstallScript, RefusesPluginFilesThatDisagreeBeforeTouchingTheHost) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> spoil;
        std::string reported;  // what the executable says
        std::string message;
    };
    const std::string other = "1.10.98";
    const std::vector<Case> cases = {
        {"executable of another version", [](const fs::path&) {}, "1.2.3", "reports 'rook 1.2.3'"},
        {"marketplace naming another source",
         [&](const fs::path& d) {
             auto f = d / ".claude-plugin" / "marketplace.json";
             test::write_file(f, std::regex_replace(test::read_file(f),
                                                    std::regex("\\./tyx/" + other), "./tyx"));
         },
         other, "does not list ./tyx/" + other},
        {"changelog without the version's section",
         [&](const fs::path& d) {
             auto f = d / "CHANGELOG.md";
             test::write_file(f, std::regex_replace(test::read_file(f),
                                                    std::regex("## \\[" + other + "\\].*\n"), ""));
         },
         other, "CHANGELOG.md has no section '## [" + other + "] - YYYY-MM-DD'"},
        {"plugin version that is no version",
         [&](const fs::path& d) {
             auto f = d / ".claude-plugin" / "plugin.json";
             test::write_file(f, std::regex_replace(test::read_file(f),
                                                    std::regex("\"" + other + "\""), "\"1.10\""));
         },
         other, "no version of the form X.Y.Z"},
        {"hook manifest missing",
         [](const fs::path& d) { fs::remove(d / "hooks" / "hooks.json"); }, other,
         "missing plugin file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path src = plugin_copy(other, c.reported);
        c.spoil(src);
        auto r = install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(host_calls(), "");
        EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
        fs::remove_all(src);
    }
}


// ---- the plugin's state in the host's settings ----

const std::string kEnabled = "\xe2\x9c\x94 enabled";
const std::string kDisabled = "\xe2\x9c\x98 disabled";

// Every key of `before` but the plugin's own entry is in `after`, unchanged
// and in its place.
void expect_only_the_plugins_entry_changed(const std::string& before_text,
                                           const std::string& after_text) {
    auto before = nlohmann::ordered_json::parse(before_text);
    auto after = nlohmann::ordered_json::parse(after_text);
    ASSERT_TRUE(after.is_object()) << after_text;
    for (auto* j : {&before, &after}) {
        if (j->contains("enabledPlugins")) (*j)["enabledPlugins"].erase("tyx@vantrel");
    }
    if (!before.contains("enabledPlugins") && after.value("enabledPlugins", nlohmann::json::object()).empty()) {
        after.erase("enabledPlugins");
    }
    EXPECT_EQ(after.dump(), before.dump());
}

// A user's settings.json that lost the plugin's entry (emptied, or set to
// false among other plugins and settings): installing again ends with the
// host listing the plugin enabled, and nothing else in the file changed.
TEST_F(InstallScript, InstallEnablesThePluginWhenTheSettingsLostIt) {
    ASSERT_EQ(install_built().exit_code, 0);
    EXPECT_EQ(host_status(config_), kEnabled);
    const fs::path settings = config_ / "settings.json";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"emptied", "{}\n"},
        {"disabled among others",
         "{\n  \"model\": \"opus\",\n  \"enabledPlugins\": {\n    \"other@market\": true,\n"
         "    \"tyx@vantrel\": false,\n    \"off@market\": false\n  },\n"
         "  \"env\": {\"EDITOR\": \"vi\"}\n}\n"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        test::write_file(settings, text);
        ASSERT_EQ(host_status(config_), kDisabled);
        fs::remove(host_log_);

        auto r = install_built();
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("the host lists tyx@vantrel with the status '" + kDisabled +
                             "'; enabling it"),
                  std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("installed tyx@vantrel " + version() + ", enabled;"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(host_calls(),
                  "plugin marketplace list\nplugin marketplace update vantrel\nplugin list\n"
                  "plugin update tyx@vantrel --scope user\nplugin list\n"
                  "plugin enable tyx@vantrel --scope user\nplugin list\n");
        EXPECT_EQ(host_status(config_), kEnabled);
        expect_only_the_plugins_entry_changed(text, test::read_file(settings));
    }
}

// When the host does not enable it, the install fails saying so.
TEST_F(InstallScript, InstallFailsWhenThePluginCannotBeEnabled) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path settings = config_ / "settings.json";
    test::write_file(settings, "{ not json");

    auto r = install_built();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("installed tyx@vantrel"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("'claude plugin enable tyx@vantrel --scope user' failed: the plugin is "
                         "installed but not enabled"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(test::read_file(settings), "{ not json");
}

// The host reads <working directory>/.claude/settings.json as a project's
// settings: from the home directory that is the default configuration's own
// file. Installing and uninstalling for another configuration directory from
// there, or from a project that disables the plugin, leaves those files as
// they are and the default configuration's plugin enabled.
TEST_F(InstallScript, HostCommandsTouchNoProjectsSettings) {
    const std::map<std::string, std::optional<std::string>> by_default = {
        {"CLAUDE_CONFIG_DIR", std::nullopt}};
    ASSERT_EQ(install({"--binary", test::rook_binary().string()}, true, by_default).exit_code, 0);
    const fs::path home_settings = home_ / ".claude" / "settings.json";
    ASSERT_EQ(host_status(std::nullopt), kEnabled);
    auto home_text = nlohmann::ordered_json::parse(test::read_file(home_settings));
    home_text["enabledPlugins"]["other@market"] = true;
    home_text["model"] = "opus";
    test::write_file(home_settings, home_text.dump(4));
    const std::string home_before = test::read_file(home_settings);

    const fs::path project = tmp_.path() / "project";
    const fs::path project_settings = project / ".claude" / "settings.json";
    const std::string project_text = R"({"enabledPlugins": {"tyx@vantrel": false}})";
    test::write_file(project_settings, project_text);

    for (const fs::path& cwd : {home_, project}) {
        SCOPED_TRACE(cwd.string());
        auto installed = install({"--binary", test::rook_binary().string()}, true, {}, cwd);
        ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
        EXPECT_EQ(host_status(config_), kEnabled);
        auto removed = run_script(kUninstallScript, {}, true, {}, cwd);
        ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
        EXPECT_EQ(host_status(config_), "");

        EXPECT_EQ(test::read_file(home_settings), home_before);
        EXPECT_EQ(test::read_file(project_settings), project_text);
        EXPECT_EQ(host_status(std::nullopt), kEnabled);
    }
}

// ---- processes still running at the uninstall ----

// Processes started from the installed executable: the uninstall names each
// (pid, command, perch) and ends it with SIGTERM: `rook poll` listeners, so
// that each takes its row out of the registry and messages to its perch
// wait in the spool, and a `rook ring` waiting for its reply; a listener of
// another executable stays, also when a hard link to that executable lies
// among the plugin's files (deleting them does not delete it), and is named
// as left running. With --purge it says what is deleted, and nothing about
// spools that are kept.
TEST_F(InstallScript, UninstallEndsTheProcessesOfTheRemovedExecutable) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path exe = version_dir(version()) / "rook";
    const fs::path rookery = tyx_ / "rookery";
    auto bob = listen_as(exe, {"poll", "bob"}, "bob");
    auto carol = listen_as(exe, {"poll", "--timeout", "200", "carol", "listen"}, "carol");
    RunOptions in_home;
    in_home.env = {{"TYX_HOME", tyx_.string()}, {"ROOK_SESSION_ID", std::nullopt}};
    ASSERT_EQ(test::run_rook({"setup", "dave"}, in_home).exit_code, 0);
    const fs::path elsewhere = tmp_.path() / "elsewhere";
    fs::create_directories(elsewhere);
    fs::copy_file(test::rook_binary(), elsewhere / "rook");
    fs::create_hard_link(elsewhere / "rook", version_dir(version()) / "linked-rook");
    auto dave = listen_as(elsewhere / "rook", {"poll", "dave"}, "dave");
    // A ring waiting for erin's reply (it listens as erin meanwhile).
    auto ring = listen_as(exe, {"ring", "bob", "erin"}, "erin", "are you there?");
    fs::remove(host_log_);

    auto r = run_script(kUninstallScript, {});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string canonical_exe = fs::weakly_canonical(exe).string();
    EXPECT_NE(r.out.find("uninstall-plugin: processes of this user running from the plugin's "
                         "executable, each sent SIGTERM"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(ring.pid()) +
                         ", rook ring, perch erin (" + canonical_exe +
                         "): ended by SIGTERM; a reply to erin now waits in its spool\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(ring.wait_exit().value_or(0) == 0) << "a waiting ring ends without its reply";
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;
    for (auto* p : {&bob, &carol}) {
        const std::string perch = p == &bob ? "bob" : "carol";
        SCOPED_TRACE(perch);
        EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(p->pid()) +
                             ", rook poll, perch " + perch + " (" + canonical_exe +
                             "): ended by SIGTERM, which took its row out of the registry; "
                             "messages to " +
                             perch + " now wait in its spool\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(p->wait_exit(), 0) << p->stderr_text();
        EXPECT_FALSE(registry_row(perch, rookery).has_value());
    }
    EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(dave.pid()) +
                         ", rook poll, perch dave: runs the same program from " +
                         fs::canonical(elsewhere / "rook").string() + "; left running\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(dave.running());
    EXPECT_TRUE(registry_row("dave", rookery).has_value());
    // The script ended them before the host's commands ran.
    EXPECT_EQ(host_calls(),
              "plugin list\nplugin uninstall tyx@vantrel\nplugin marketplace list\n"
              "plugin marketplace remove vantrel\n");

    // A message to a perch whose listener was ended waits in its spool.
    in_home.stdin_text = "still here";
    auto sent = test::run_rook({"send", "bob", "alice"}, in_home);
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n") << sent.err;
    in_home.stdin_text.clear();
    auto got = test::run_rook({"poll", "bob", "--once"}, in_home);
    EXPECT_NE(got.out.find(">still here</EVENT>"), std::string::npos) << got.out;

    // Installed again, a listener of it, then --purge.
    ASSERT_EQ(install_built().exit_code, 0);
    auto again = listen_as(exe, {"poll", "bob"}, "bob");
    auto purged = run_script(kUninstallScript, {"--purge"});
    ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
    EXPECT_NE(purged.out.find("uninstall-plugin:   pid " + std::to_string(again.pid()) +
                              ", rook poll, perch bob (" + canonical_exe +
                              "): ended by SIGTERM, which took its row out of the registry\n"),
              std::string::npos)
        << purged.out;
    EXPECT_NE(purged.out.find("uninstall-plugin: --purge: ending the listener of every perch "
                              "(rook stop --all), then deleting the home tree " +
                              tyx_.string() + ": every perch with its spool (messages not yet "
                                              "received are lost with it)"),
              std::string::npos)
        << purged.out;
    EXPECT_EQ(purged.out.find("wait in its spool"), std::string::npos) << purged.out;
    EXPECT_EQ(purged.out.find("receive them again"), std::string::npos) << purged.out;
    EXPECT_EQ(again.wait_exit(), 0);
    EXPECT_EQ(dave.wait_exit(), 0) << "rook stop --all ends every perch's listener";
    EXPECT_FALSE(fs::exists(tyx_));
}

// A live agent's psyche wrapper started from the installed executable is
// stopped as `rook live stop` stops it, its inner poll with it. A process of
// a file the uninstall deletes that ignores SIGTERM is named as still
// running once the grace has passed (under no header that says it ended),
// and the uninstall exits 1 naming it.
TEST_F(InstallScript, UninstallStopsPsycheWrappersAndNamesWhatSurvives) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path exe = version_dir(version()) / "rook";
    const fs::path rookery = tyx_ / "rookery";
    const auto agent = start_live_agent(exe, "alpha");
    ASSERT_TRUE(agent);
    const pid_t wrapper_pid = agent->first;
    const std::optional<RegistryRow> inner = agent->second;

    // A copy of the shell among the plugin's files, which ignores SIGTERM.
    const fs::path stubborn = version_dir(version()) / "stubborn";
    fs::copy_file(fs::canonical("/bin/sh"), stubborn);
    // It waits on a FIFO nobody writes to, starting no other program.
    const fs::path fifo = tmp_.path() / "never";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    test::BackgroundProcess::Options opts;
    test::BackgroundProcess holdout(
        stubborn, {"-c", "trap '' TERM; exec 3<>\"$1\"; echo up; read x <&3", "sh", fifo.string()},
        opts);
    ASSERT_EQ(holdout.read_line(), "up");

    auto r = run_script(kUninstallScript, {}, true, {{"ROOK_TEST_END_GRACE_SECS", "1"}});
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    const std::string canonical_exe = fs::weakly_canonical(exe).string();
    EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(wrapper_pid) +
                         ", rook _psyche-wrapper, perch alpha-psyche (" + canonical_exe +
                         "): stopped as `rook live stop alpha` stops it, with its inner poll\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("uninstall-plugin:   pid " + std::to_string(inner->pid) +
                   ", rook poll, perch alpha-psyche (" + canonical_exe +
                   "): ended with its psyche wrapper (pid " + std::to_string(wrapper_pid) + ")\n"),
        std::string::npos)
        << r.out;
    const std::string still = "uninstall-plugin:   pid " + std::to_string(holdout.pid()) +
                              ", stubborn (" + fs::weakly_canonical(stubborn).string() +
                              "): still running 1 s after SIGTERM; end it with: kill -KILL " +
                              std::to_string(holdout.pid()) + "\n";
    EXPECT_NE(r.out.find(still), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ended now"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("processes still running from the deleted executable: pid " +
                         std::to_string(holdout.pid()) + ";"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(holdout.running());
    EXPECT_FALSE(platform::pid_alive(static_cast<std::uint64_t>(wrapper_pid)));
    EXPECT_FALSE(platform::pid_alive(static_cast<std::uint64_t>(inner->pid)));
    EXPECT_FALSE(fs::exists(rookery / ".psyche-wrapper-alpha.pid"));
    EXPECT_FALSE(fs::exists(rookery / "alpha-psyche" / "ready"));
    EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
}

// The installed program with a hard link to it outside the plugin's
// folders (a user who put it on PATH with `ln`): every process started from
// the plugin's folder is still the plugin's and is ended: a listener as the
// Monitor tool runs it (under a shell), a shell's `poll`, a `ring` waiting
// for its reply, and a psyche wrapper with its inner poll. A listener
// started from the link runs the same program, which stays: it is named as
// left running, and keeps its registration.
TEST_F(InstallScript, UninstallEndsWhatRunsFromThePluginBesideALinkElsewhere) {
    ASSERT_EQ(install_built().exit_code, 0);
    const fs::path exe = version_dir(version()) / "rook";
    const fs::path rookery = tyx_ / "rookery";
    const fs::path user_bin = tmp_.path() / "user-bin";
    fs::create_directories(user_bin);
    fs::create_hard_link(exe, user_bin / "rook");

    // The Monitor tool runs `$ROOK poll <id>` through a shell.
    auto monitor = listen_as("/bin/sh", {"-c", "\"$0\" poll bob; echo ended", exe.string()}, "bob");
    auto shell_poll = listen_as(exe, {"poll", "carol"}, "carol");
    auto linked = listen_as(user_bin / "rook", {"poll", "dave"}, "dave");
    auto ring = listen_as(exe, {"ring", "bob", "erin"}, "erin", "are you there?");
    const auto agent = start_live_agent(exe, "alpha");
    ASSERT_TRUE(agent);
    const pid_t wrapper_pid = agent->first;
    const std::optional<RegistryRow> inner = agent->second;
    const auto bob = registry_row("bob", rookery).value();

    auto r = run_script(kUninstallScript, {});
    // Whatever the outcome, nothing started here outlives the test: the
    // wrapper (with its group) and the listener under the shell are ended
    // while their pids still run what was started.
    auto runs = [](std::uint64_t pid, const std::string& words) {
        std::string cmdline = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        return cmdline.find(words) != std::string::npos;
    };
    if (runs(wrapper_pid, "_psyche-wrapper alpha")) {
        (void)test::run_program(test::rook_binary(), {"live", "stop", "alpha"},
                                live_agent_options());
    }
    if (runs(static_cast<std::uint64_t>(bob.pid), "rook poll bob")) {
        (void)::kill(static_cast<pid_t>(bob.pid), SIGTERM);
    }
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    const std::string canonical_exe = fs::weakly_canonical(exe).string();
    auto ended = [&](std::uint64_t pid, const std::string& what) {
        return "uninstall-plugin:   pid " + std::to_string(pid) + ", " + what + " (" +
               canonical_exe + "): ";
    };
    EXPECT_NE(r.out.find(ended(static_cast<std::uint64_t>(bob.pid), "rook poll, perch bob") +
                         "ended by SIGTERM"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(ended(shell_poll.pid(), "rook poll, perch carol") + "ended by SIGTERM"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(ended(ring.pid(), "rook ring, perch erin") + "ended by SIGTERM"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(ended(wrapper_pid, "rook _psyche-wrapper, perch alpha-psyche") +
                         "stopped as `rook live stop alpha` stops it"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find(ended(static_cast<std::uint64_t>(inner->pid), "rook poll, perch alpha-psyche") +
                   "ended with its psyche wrapper (pid " + std::to_string(wrapper_pid) + ")"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("uninstall-plugin:   pid " + std::to_string(linked.pid()) +
                         ", rook poll, perch dave: runs the same program from " +
                         fs::canonical(user_bin / "rook").string() + "; left running\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("still running"), std::string::npos) << r.out;

    EXPECT_EQ(monitor.wait_exit(), 0) << monitor.stderr_text();
    EXPECT_EQ(shell_poll.wait_exit(), 0) << shell_poll.stderr_text();
    EXPECT_TRUE(ring.wait_exit().has_value());
    EXPECT_FALSE(platform::pid_alive(wrapper_pid));
    EXPECT_FALSE(platform::pid_alive(static_cast<std::uint64_t>(inner->pid)));
    for (const char* perch : {"bob", "carol"}) {
        EXPECT_FALSE(registry_row(perch, rookery).has_value()) << perch;
    }
    EXPECT_TRUE(linked.running());
    EXPECT_TRUE(registry_row("dave", rookery).has_value());
    EXPECT_FALSE(fs::exists(config_ / "vantrel-marketplace"));
    EXPECT_TRUE(fs::exists(user_bin / "rook"));
    EXPECT_EQ(linked.stop(), 0);
}

}  // namespace
}  // namespace rook
