#include "platform/user_dirs.h"

#include <cstdlib>
#include <string_view>

#include "platform/file_text.h"

namespace rook::platform {

namespace fs = std::filesystem;

namespace {

// A variable's value when it is set and valid UTF-8 (`nonempty`: and not
// empty).
std::optional<std::string> env_value(const EnvLookup& env, std::string_view name, bool nonempty) {
    auto v = env(name);
    if (!v || !is_valid_utf8(*v) || (nonempty && v->empty())) return std::nullopt;
    return v;
}

}  // namespace

EnvLookup own_environment() {
    return [](std::string_view name) -> std::optional<std::string> {
        const char* v = std::getenv(std::string(name).c_str());
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::string value(v);
    if (!is_valid_utf8(value)) return std::nullopt;
    return value;
}

std::optional<std::string> env_text_nonempty(const char* name) {
    auto v = env_text(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

std::optional<DirFromEnv> local_app_data_base(const EnvLookup& env) {
    if (auto v = env_value(env, "LOCALAPPDATA", true)) return DirFromEnv{fs::path(*v), "LOCALAPPDATA"};
    if (auto v = env_value(env, "USERPROFILE", false)) {
        return DirFromEnv{fs::path(*v) / "AppData" / "Local", "USERPROFILE"};
    }
    if (auto v = env_value(env, "XDG_DATA_HOME", true)) return DirFromEnv{fs::path(*v), "XDG_DATA_HOME"};
    if (auto v = env_value(env, "HOME", true)) {
        return DirFromEnv{fs::path(*v) / ".local" / "share", "HOME"};
    }
    return std::nullopt;
}

std::optional<DirFromEnv> local_app_data_base() {
    return local_app_data_base(own_environment());
}

std::optional<fs::path> local_app_data_dir(const EnvLookup& env) {
    auto base = local_app_data_base(env);
    if (!base) return std::nullopt;
    return std::move(base->dir);
}

std::optional<fs::path> local_app_data_dir() {
    return local_app_data_dir(own_environment());
}

std::optional<DirFromEnv> home_tree_from(const EnvLookup& env) {
    if (auto v = env_value(env, "TYX_HOME", true)) return DirFromEnv{fs::path(*v), "TYX_HOME"};
    auto base = local_app_data_base(env);
    if (!base) return std::nullopt;
    return DirFromEnv{base->dir / "tyx", base->variable};
}

std::optional<fs::path> home_tree_named_by(const EnvLookup& env) {
    auto home = home_tree_from(env);
    if (!home) return std::nullopt;
    return std::move(home->dir);
}

std::optional<fs::path> user_profile_dir() {
    if (auto v = env_text("USERPROFILE")) return fs::path(*v);
    if (auto v = env_text_nonempty("HOME")) return fs::path(*v);
    return std::nullopt;
}

std::optional<fs::path> claude_projects_dir() {
    if (auto v = env_text_nonempty("CLAUDE_CONFIG_DIR")) return fs::path(*v) / "projects";
    if (auto base = user_profile_dir()) return *base / ".claude" / "projects";
    return std::nullopt;
}

}  // namespace rook::platform
