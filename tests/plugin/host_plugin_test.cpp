// The plugin that installs rook into the assistant host: the hook manifest
// against the events the program serves, the plugin files against the
// version the program reports, and scripts/install-plugin.sh run against a
// temporary configuration directory with a stand-in for the host's
// `claude plugin` commands.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/definition.h"
#include "cli/parse.h"
#include "common/process/handoff.h"
#include "maintenance/version_changelog.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::ProcResult;
using test::RunOptions;
using test::TempDir;

const fs::path kSourceDir = ROOK_SOURCE_DIR;
const fs::path kPluginDir = kSourceDir / "plugin";
const fs::path kInstallScript = kSourceDir / "scripts" / "install-plugin.sh";
const fs::path kHostStandIn = kSourceDir / "tests" / "plugin" / "claude-plugin-stand-in.sh";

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
    // No Stop entry: no command serves that event.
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
        fs::create_symlink(kHostStandIn, bin_ / "claude");
    }

    // Runs the script under umask 000, so every mode it leaves is one it set.
    ProcResult install(const std::vector<std::string>& args, bool with_host = true) {
        std::string line = "umask 000; exec bash \"$0\"";
        for (std::size_t i = 0; i < args.size(); ++i) line += " \"$" + std::to_string(i + 1) + "\"";
        std::vector<std::string> argv = {"-c", line, kInstallScript.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions opts;
        opts.cwd = tmp_.path();
        std::string path = "/usr/bin:/bin";
        if (with_host) path = bin_.string() + ":" + path;
        opts.env = {{"PATH", path},
                    {"HOME", home_.string()},
                    {"CLAUDE_CONFIG_DIR", config_.string()},
                    {"CLAUDE_STAND_IN_LOG", host_log_.string()}};
        return test::run_program("/bin/sh", argv, opts);
    }

    ProcResult install_built() { return install({"--binary", test::rook_binary().string()}); }

    std::string host_calls() const {
        return fs::exists(host_log_) ? test::read_file(host_log_) : std::string();
    }

    fs::path cache_dir(const std::string& v) const {
        return config_ / "plugins" / "cache" / "vantrel" / "tyx" / v;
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
                  "\nplugin list\nplugin install tyx@vantrel --scope user\n");

    const fs::path installed = cache_dir(version());
    EXPECT_EQ(test::read_file(installed / "rook"), test::read_file(test::rook_binary()));
    EXPECT_EQ(mode_of(installed / "rook"), 0755u);
    for (const auto* f : {"hooks/hooks.json", ".claude-plugin/plugin.json", "CHANGELOG.md"}) {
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

    // Nothing the script or the host's step made is writable by others:
    // directories and the executable 0755, the rest 0644.
    for (const fs::path& tree : {config_ / "vantrel-marketplace", config_ / "plugins" / "cache"}) {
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
              "plugin update tyx@vantrel --scope user\n");
}

// The host's update keeps the copy of a version it already has; a program
// rebuilt without a version change must still reach the hooks.
TEST_F(InstallScript, ARebuiltProgramOfTheSameVersionReplacesTheCachedOne) {
    ASSERT_EQ(install_built().exit_code, 0);
    fs::path src = plugin_copy(version(), version());

    auto r = install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(test::read_file(cache_dir(version()) / "rook"), test::read_file(src / "rook-build"));
    EXPECT_EQ(mode_of(cache_dir(version()) / "rook"), 0755u);
    EXPECT_EQ(test::read_file(cache_dir(version()) / "CHANGELOG.md"),
              test::read_file(src / "CHANGELOG.md"));
}

TEST_F(InstallScript, PutsANewerVersionBesideTheOlderOne) {
    ASSERT_EQ(install_built().exit_code, 0);
    const std::string newer = "1.10.99";
    ASSERT_NE(newer, version());
    fs::path src = plugin_copy(newer, newer);

    auto r = install({"--plugin-dir", src.string(), "--binary", (src / "rook-build").string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

    const fs::path old_exe = cache_dir(version()) / "rook";
    const fs::path new_exe = cache_dir(newer) / "rook";
    EXPECT_EQ(test::read_file(old_exe), test::read_file(test::rook_binary()));
    EXPECT_EQ(test::read_file(new_exe), test::read_file(src / "rook-build"));
    EXPECT_TRUE(fs::exists(cache_dir(newer) / "hooks" / "hooks.json"));
    EXPECT_TRUE(fs::exists(config_ / "vantrel-marketplace" / "tyx" / version() / "rook"));
    EXPECT_TRUE(fs::exists(config_ / "vantrel-marketplace" / "tyx" / newer / "rook"));

    // A program still running from the older directory finds the newer one
    // through the host's manifest.
    auto target = handoff_target(config_ / "plugins" / "installed_plugins.json", old_exe);
    ASSERT_TRUE(target.has_value());
    EXPECT_EQ(*target, new_exe);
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

}  // namespace
}  // namespace rook
