/*
 * Works out whether the running program should hand over to another installed copy of itself, and
 * holds the child start and environment helpers used around that. handoff_available finds the
 * manifest through environment variables and gives it, with the running executable's path, to
 * handoff_target, which reads the file, takes the install path from it and applies its checks in
 * turn. A step that fails yields nothing, so a missing or malformed manifest simply means no
 * handoff. Versions are not compared: a different executable in a sibling directory is enough. No
 * result is remembered between calls.
 */
#include "common/process/handoff.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/base/json_text.h"
#include "platform/host.h"
#include "platform/spawn.h"
#include "platform/trust.h"

extern char** environ;

namespace rook {

namespace fs = std::filesystem;

namespace {

// A path as compared by is_same_file: rooted or not, and its components
// with empty ones (repeated or trailing separators) and every "." but a
// leading one dropped. ".." is kept as it stands.
struct PathKey {
    bool rooted = false;
    std::vector<std::string> parts;
    bool operator==(const PathKey&) const = default;
};

// Purely textual, with no filesystem access. "/a//b/" gives a rooted key with parts a and b, while
// "./x" keeps its "." and so differs from "x".
PathKey path_key(const fs::path& p) {
    PathKey key;
    const std::string& text = p.native();
    key.rooted = !text.empty() && text.front() == '/';
    std::size_t i = 0;
    // The bound is inclusive so that the text after the last slash gets its turn; with no slash
    // left, i becomes size + 1 and the loop ends.
    while (i <= text.size()) {
        std::size_t slash = text.find('/', i);
        if (slash == std::string::npos) slash = text.size();
        std::string part = text.substr(i, slash - i);
        bool leading = key.parts.empty() && !key.rooted;
        if (!part.empty() && (part != "." || leading)) key.parts.push_back(std::move(part));
        i = slash + 1;
    }
    return key;
}

// One body for both JSON types. Each shape is tested before it is used, because get throws on a
// value that is not a string.
template <typename Json>
std::optional<std::string> install_path_of(const Json& manifest) {
    if (!manifest.is_object()) return std::nullopt;
    auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return std::nullopt;
    auto installs = plugins->find(std::string(PLUGIN_MANIFEST_KEY));
    if (installs == plugins->end() || !installs->is_array() || installs->empty()) {
        return std::nullopt;
    }
    // Only the first record counts; later ones are not tried when it is unusable.
    const auto& first = installs->front();
    if (!first.is_object()) return std::nullopt;
    auto path = first.find("installPath");
    if (path == first.end() || !path->is_string()) return std::nullopt;
    return path->template get<std::string>();
}

// A variable set to an empty string counts as unset, so the caller goes on to its next choice.
const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr && *v != '\0') ? v : nullptr;
}

}  // namespace

bool env_key_eq(std::string_view a, std::string_view b) {
    return a == b;
}

bool is_same_file(const fs::path& a, const fs::path& b) {
    if (path_key(a) == path_key(b)) return true;
    std::error_code ec_a, ec_b;
    // canonical fails for a path that does not exist, so false can also mean that one side could
    // not be resolved. Two hard links to one inode still count as different, since resolved paths
    // are compared.
    fs::path ca = fs::canonical(a, ec_a);
    fs::path cb = fs::canonical(b, ec_b);
    if (ec_a || ec_b) return false;
    return path_key(ca) == path_key(cb);
}

std::optional<std::string> extract_install_path(const nlohmann::ordered_json& manifest) {
    return install_path_of(manifest);
}

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
    return install_path_of(manifest);
}

std::optional<fs::path> installed_plugins_manifest_path() {
    fs::path config;
    if (const char* dir = non_empty_env("CLAUDE_CONFIG_DIR")) {
        config = dir;
    } else if (const char* profile = non_empty_env("USERPROFILE")) {
        config = fs::path(profile) / ".claude";
    } else if (const char* home = non_empty_env("HOME")) {
        config = fs::path(home) / ".claude";
    } else {
        return std::nullopt;
    }
    return config / "plugins" / "installed_plugins.json";
}

std::optional<fs::path> handoff_target(const fs::path& manifest_file, const fs::path& running_exe) {
    // Without a file name, the candidate below would be the install directory itself.
    if (running_exe.empty() || !running_exe.has_filename()) return std::nullopt;
    std::ifstream in(manifest_file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto manifest = parse_json_text<nlohmann::ordered_json>(text);
    if (manifest.is_discarded()) return std::nullopt;
    auto install = extract_install_path(manifest);
    if (!install || install->empty()) return std::nullopt;

    // With /p/tyx/1.0/rook running and the install path /p/tyx/1.1, the candidate is
    // /p/tyx/1.1/rook, and /p/tyx is the plugin directory of both.
    fs::path candidate = fs::path(*install) / running_exe.filename();
    if (!platform::is_trusted_executable(candidate)) return std::nullopt;
    // Without this check, a program that already is the installed one would hand over to itself.
    if (is_same_file(candidate, running_exe)) return std::nullopt;
    // Both must be version directories of one plugin directory: only a
    // program that runs from the plugin cache hands over to a sibling.
    fs::path running_plugin_dir = running_exe.parent_path().parent_path();
    fs::path candidate_plugin_dir = candidate.parent_path().parent_path();
    if (running_plugin_dir.empty() || candidate_plugin_dir.empty()) return std::nullopt;
    std::error_code ec_a, ec_b;
    if (!fs::is_directory(running_plugin_dir, ec_a) || ec_a) return std::nullopt;
    // Compared by filesystem identity, so two spellings of one directory, through a symbolic link
    // for example, still match.
    if (!fs::equivalent(running_plugin_dir, candidate_plugin_dir, ec_b) || ec_b) {
        return std::nullopt;
    }
    return candidate;
}

std::optional<fs::path> handoff_available() {
    auto manifest = installed_plugins_manifest_path();
    if (!manifest) return std::nullopt;
    return handoff_target(*manifest, current_exe_path());
}

Result<int> spawn_and_wait_inherit_stdio(const fs::path& program,
                                         const std::vector<std::string>& args,
                                         const EnvList& overrides) {
    return platform::run_inherit_stdio(program, args, overrides, platform::EnvMode::Overlay);
}

EnvList current_env_list() {
    EnvList out;
    // Split at the first '=', so "A=b=c" gives the name A and the value b=c. The pairs are copies
    // and stay valid when the environment changes later.
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return out;
}

fs::path current_exe_path() {
    return platform::current_exe();
}

}  // namespace rook
