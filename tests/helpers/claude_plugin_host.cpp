// A stand-in for the assistant host's `claude plugin ...` commands, as far as
// scripts/install-plugin.sh and scripts/uninstall-plugin.sh use them, kept in
// the host's own files under <config> = CLAUDE_CONFIG_DIR, else $HOME/.claude:
//   plugin marketplace list | add DIR | update NAME | remove NAME
//   plugin list | install KEY | update KEY | enable KEY | uninstall KEY
//   (KEY is NAME@MARKET; install, enable and uninstall take --scope/-s S,
//   user by default)
// Marketplaces are recorded in plugins/known_marketplaces.json, installs in
// plugins/installed_plugins.json (version 2: "plugins" maps KEY to install
// records with "installPath" and "version"). Like the host with a directory
// marketplace, it runs a plugin in place: the install path is the plugin's
// version directory inside the marketplace (<market dir>/<source>), nothing
// is copied, and `plugin list` says "Read from: <that directory>".
//
// Whether a plugin is enabled lives in the settings' "enabledPlugins" map,
// read as the host reads it: the user's <config>/settings.json, then the
// project's <cwd>/.claude/settings.json, then <cwd>/.claude/settings.local.json,
// a later one overriding an earlier one; a plugin without a true entry is
// listed "Status: ✘ disabled". An install enables the plugin in the settings
// of its scope; an update changes no setting; an uninstall removes the
// plugin's entry from every settings file it reads (the project's too, which
// with the home directory as working directory is ~/.claude/settings.json).
// A settings file is rewritten only when its content changes, as JSON with
// two-space indentation and its keys in their order; one that is no JSON
// object fails a command that would write it.
//
// It is strict where the host may be: adding a known marketplace, installing
// an installed plugin and removing, updating, enabling or uninstalling an
// unknown one fail; updating to the version already recorded changes nothing.
// Every call is appended to CLAUDE_STAND_IN_LOG when that is set (its
// arguments, blank-separated).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

[[noreturn]] void host_fail(const std::string& message) {
    std::fprintf(stderr, "Error: %s\n", message.c_str());
    std::exit(1);
}

std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) host_fail("cannot write " + p.string());
    }
    fs::rename(tmp, p);
}

// A JSON object file: empty when missing; nothing when it is no object.
std::optional<Json> read_object(const fs::path& p) {
    auto text = slurp(p);
    if (!text) return Json::object();
    Json j = Json::parse(*text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    return j;
}

Json object_or_fail(const fs::path& p) {
    auto j = read_object(p);
    if (!j) host_fail("Failed to read " + p.string() + ": not a JSON object");
    return *j;
}

void write_object(const fs::path& p, const Json& j) {
    const std::string text = j.dump(2) + "\n";
    if (slurp(p) != text) spill(p, text);
}

std::string text_of(const fs::path& p, const char* key) {
    auto j = read_object(p);
    if (!j || !j->contains(key) || !(*j)[key].is_string()) return "";
    return (*j)[key].get<std::string>();
}

// The source folder a marketplace's manifest gives the plugin `name`.
std::string plugin_source(const fs::path& market, const std::string& name) {
    auto j = read_object(market / ".claude-plugin" / "marketplace.json");
    if (!j || !j->contains("plugins") || !(*j)["plugins"].is_array()) return "";
    for (const auto& p : (*j)["plugins"]) {
        if (p.is_object() && p.value("name", "") == name && p.contains("source") &&
            p["source"].is_string()) {
            return p["source"].get<std::string>();
        }
    }
    return "";
}

struct Host {
    fs::path config;
    fs::path cwd = fs::current_path();

    fs::path plugins() const { return config / "plugins"; }
    fs::path markets_file() const { return plugins() / "known_marketplaces.json"; }
    fs::path installs_file() const { return plugins() / "installed_plugins.json"; }

    // The settings files in the order the host reads them.
    std::vector<fs::path> settings_files() const {
        return {config / "settings.json", cwd / ".claude" / "settings.json",
                cwd / ".claude" / "settings.local.json"};
    }
    fs::path settings_of_scope(const std::string& scope) const {
        if (scope == "user") return config / "settings.json";
        if (scope == "project") return cwd / ".claude" / "settings.json";
        if (scope == "local") return cwd / ".claude" / "settings.local.json";
        host_fail("Invalid scope: " + scope + ". Must be one of: user, project, local");
    }

    Json markets() const { return object_or_fail(markets_file()); }
    Json installs() const {
        Json j = object_or_fail(installs_file());
        if (!j.contains("plugins")) j = Json{{"version", 2}, {"plugins", Json::object()}};
        return j;
    }

    std::optional<fs::path> market_dir(const std::string& name) const {
        Json m = markets();
        if (!m.contains(name)) return std::nullopt;
        return fs::path(m[name]["installLocation"].get<std::string>());
    }

    bool enabled(const std::string& key) const {
        bool on = false;
        for (const auto& file : settings_files()) {
            auto s = read_object(file);
            if (!s || !s->contains("enabledPlugins") || !(*s)["enabledPlugins"].is_object()) {
                continue;
            }
            const Json& map = (*s)["enabledPlugins"];
            if (map.contains(key)) on = map[key].is_boolean() && map[key].get<bool>();
        }
        return on;
    }

    void set_enabled(const std::string& key, const std::string& scope) const {
        const fs::path file = settings_of_scope(scope);
        Json s = object_or_fail(file);
        if (!s.contains("enabledPlugins") || !s["enabledPlugins"].is_object()) {
            s["enabledPlugins"] = Json::object();
        }
        s["enabledPlugins"][key] = true;
        write_object(file, s);
    }

    void forget_enabled(const std::string& key) const {
        for (const auto& file : settings_files()) {
            auto s = read_object(file);
            if (!s || !s->contains("enabledPlugins") || !(*s)["enabledPlugins"].is_object() ||
                !(*s)["enabledPlugins"].contains(key)) {
                continue;
            }
            (*s)["enabledPlugins"].erase(key);
            write_object(file, *s);
        }
    }

    // Records KEY's version directory as its install path.
    void record(const std::string& key) const {
        const std::string name = key.substr(0, key.find('@'));
        const std::string market = key.substr(key.find('@') + 1);
        auto dir = market_dir(market);
        if (!dir) host_fail("Marketplace '" + market + "' not found");
        const std::string source = plugin_source(*dir, name);
        std::error_code ec;
        if (source.empty() || !fs::is_directory(*dir / source, ec)) {
            host_fail("Plugin \"" + name + "\" not found in marketplace \"" + market + "\"");
        }
        const fs::path target = fs::canonical(*dir / source);
        Json all = installs();
        all["plugins"][key] = Json::array(
            {Json{{"scope", "user"},
                  {"installPath", target.string()},
                  {"version", text_of(target / ".claude-plugin" / "plugin.json", "version")}}});
        write_object(installs_file(), all);
    }
};

std::string scope_of(const std::vector<std::string>& args, std::size_t from) {
    for (std::size_t i = from; i + 1 < args.size(); ++i) {
        if (args[i] == "--scope" || args[i] == "-s") return args[i + 1];
    }
    return "user";
}

std::string key_arg(const std::vector<std::string>& args) {
    if (args.size() < 3 || args[2].find('@') == std::string::npos) {
        host_fail("a plugin is named NAME@MARKETPLACE");
    }
    return args[2];
}

int run(const std::vector<std::string>& args) {
    if (args.empty() || args[0] != "plugin") host_fail("the stand-in serves 'claude plugin ...' only");
    const char* config_env = std::getenv("CLAUDE_CONFIG_DIR");
    const char* home = std::getenv("HOME");
    Host host;
    if (config_env && *config_env) {
        host.config = config_env;
    } else if (home && *home) {
        host.config = fs::path(home) / ".claude";
    } else {
        host_fail("no configuration directory");
    }
    const std::string verb = args.size() > 1 ? args[1] : "";
    const std::string what = args.size() > 2 ? args[2] : "";

    if (verb == "marketplace") {
        const std::string name = args.size() > 3 ? args[3] : "";
        Json m = host.markets();
        if (what == "list") {
            if (m.empty()) {
                std::printf("No marketplaces configured\n");
                return 0;
            }
            std::printf("Configured marketplaces:\n");
            for (const auto& [n, entry] : m.items()) {
                std::printf("\n  \xe2\x9d\xaf %s\n    Source: Directory (%s)\n", n.c_str(),
                            entry["installLocation"].get<std::string>().c_str());
            }
            return 0;
        }
        if (what == "add") {
            std::error_code ec;
            const fs::path dir = fs::weakly_canonical(fs::absolute(name), ec);
            const fs::path manifest = dir / ".claude-plugin" / "marketplace.json";
            if (name.empty() || !fs::is_regular_file(manifest, ec)) {
                host_fail("Marketplace file not found at " + manifest.string());
            }
            const std::string market = text_of(manifest, "name");
            if (m.contains(market)) host_fail("Marketplace '" + market + "' is already added");
            m[market] = Json{{"source", {{"source", "directory"}, {"path", dir.string()}}},
                             {"installLocation", dir.string()}};
            write_object(host.markets_file(), m);
            std::printf("Successfully added marketplace: %s\n", market.c_str());
            return 0;
        }
        if (what == "update" || what == "remove") {
            if (!m.contains(name)) host_fail("Marketplace '" + name + "' not found");
            if (what == "remove") {
                m.erase(name);
                write_object(host.markets_file(), m);
                std::printf("Successfully removed marketplace: %s\n", name.c_str());
            }
            return 0;
        }
    } else if (verb == "list") {
        Json all = host.installs();
        if (all["plugins"].empty()) {
            std::printf("No plugins installed.\n");
            return 0;
        }
        std::printf("Installed plugins:\n");
        for (const auto& [key, records] : all["plugins"].items()) {
            const Json& r = records.at(0);
            std::printf("\n  \xe2\x9d\xaf %s\n    Version: %s\n    Scope: %s\n    Status: %s\n"
                        "    Read from: %s\n",
                        key.c_str(), r["version"].get<std::string>().c_str(),
                        r["scope"].get<std::string>().c_str(),
                        host.enabled(key) ? "\xe2\x9c\x94 enabled" : "\xe2\x9c\x98 disabled",
                        r["installPath"].get<std::string>().c_str());
        }
        return 0;
    } else if (verb == "install" || verb == "update" || verb == "enable" || verb == "uninstall") {
        const std::string key = key_arg(args);
        Json all = host.installs();
        const bool installed = all["plugins"].contains(key);
        if (verb == "install") {
            if (installed) host_fail("Plugin '" + key + "' is already installed");
            const std::string scope = scope_of(args, 3);
            host.record(key);
            host.set_enabled(key, scope);
            std::printf("Successfully installed plugin: %s (scope: %s)\n", key.c_str(),
                        scope.c_str());
            return 0;
        }
        if (!installed) host_fail("Plugin \"" + key + "\" is not installed");
        if (verb == "update") {
            // An update to the version already recorded changes nothing.
            auto dir = host.market_dir(key.substr(key.find('@') + 1));
            if (!dir) host_fail("Marketplace of '" + key + "' not found");
            const std::string source = plugin_source(*dir, key.substr(0, key.find('@')));
            const std::string ver = text_of(*dir / source / ".claude-plugin" / "plugin.json", "version");
            if (all["plugins"][key].at(0)["version"] == ver) {
                std::printf("%s is already at the latest version (%s).\n", key.c_str(), ver.c_str());
                return 0;
            }
            host.record(key);
            std::printf("Plugin \"%s\" updated to %s.\n", key.c_str(), ver.c_str());
            return 0;
        }
        if (verb == "enable") {
            const std::string scope = scope_of(args, 3);
            host.set_enabled(key, scope);
            std::printf("\xe2\x9c\x94 Successfully enabled plugin: %s (scope: %s)\n", key.c_str(),
                        scope.c_str());
            return 0;
        }
        all["plugins"].erase(key);
        write_object(host.installs_file(), all);
        host.forget_enabled(key);
        std::printf("Successfully uninstalled plugin: %s\n", key.c_str());
        return 0;
    }
    std::string line;
    for (const auto& a : args) line += " " + a;
    host_fail("the stand-in does not serve:" + line);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (const char* log = std::getenv("CLAUDE_STAND_IN_LOG"); log && *log) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        std::ofstream(log, std::ios::app) << line << "\n";
    }
    try {
        return run(args);
    } catch (const std::exception& e) {
        host_fail(e.what());
    }
}
