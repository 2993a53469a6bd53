#include "platform/user_dirs.h"

#include <cstdlib>
#include <string_view>

#include "platform/file_text.h"

namespace rook::platform {

namespace fs = std::filesystem;

namespace {

// A variable's value when it is set and valid UTF-8 (`nonempty`: and not
// empty).
bool usable(const std::optional<std::string>& v, bool nonempty) {
    return v && is_valid_utf8(*v) && !(nonempty && v->empty());
}

// `base` joined with the relative path `rest` as std::filesystem::path's
// operator/ joins them on this system: an empty base gives `rest` alone, and
// a separator is added unless the base ends with one.
std::string joined(std::string base, std::string_view rest) {
    if (!base.empty() && base.back() != '/') base += '/';
    base += rest;
    return base;
}

// A directory chosen by the environment, as text, with the variable that
// chose it.
struct TextFromEnv {
    std::string dir;
    const char* variable = "";
};

// The rule of local_app_data_base.
std::optional<TextFromEnv> base_text(const HomeVariables& v) {
    if (usable(v.local_app_data, true)) return TextFromEnv{*v.local_app_data, "LOCALAPPDATA"};
    if (usable(v.user_profile, false)) {
        return TextFromEnv{joined(*v.user_profile, "AppData/Local"), "USERPROFILE"};
    }
    if (usable(v.xdg_data_home, true)) return TextFromEnv{*v.xdg_data_home, "XDG_DATA_HOME"};
    if (usable(v.home, true)) return TextFromEnv{joined(*v.home, ".local/share"), "HOME"};
    return std::nullopt;
}

// The rule of home_tree_from.
std::optional<TextFromEnv> home_text(const HomeVariables& v) {
    if (usable(v.tyx_home, true)) return TextFromEnv{*v.tyx_home, "TYX_HOME"};
    auto base = base_text(v);
    if (!base) return std::nullopt;
    return TextFromEnv{joined(std::move(base->dir), "tyx"), base->variable};
}

// The variables of `env` in the order of the rule, read up to the first
// that decides (TYX_HOME left out unless `with_tyx_home`).
HomeVariables variables_of(const EnvLookup& env, bool with_tyx_home) {
    HomeVariables v;
    if (with_tyx_home) {
        v.tyx_home = env("TYX_HOME");
        if (usable(v.tyx_home, true)) return v;
    }
    v.local_app_data = env("LOCALAPPDATA");
    if (usable(v.local_app_data, true)) return v;
    v.user_profile = env("USERPROFILE");
    if (usable(v.user_profile, false)) return v;
    v.xdg_data_home = env("XDG_DATA_HOME");
    if (usable(v.xdg_data_home, true)) return v;
    v.home = env("HOME");
    return v;
}

std::optional<DirFromEnv> as_dir(std::optional<TextFromEnv> text) {
    if (!text) return std::nullopt;
    return DirFromEnv{fs::path(std::move(text->dir)), text->variable};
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
    return as_dir(base_text(variables_of(env, false)));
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
    return as_dir(home_text(variables_of(env, true)));
}

HomeVariables home_variables_in(std::string_view environ) {
    HomeVariables vars;
    std::size_t start = 0;
    while (start < environ.size()) {
        const std::size_t nul = environ.find('\0', start);
        const std::size_t end = nul == std::string_view::npos ? environ.size() : nul;
        const std::string_view entry = environ.substr(start, end - start);
        start = end + 1;
        std::optional<std::string>* into = nullptr;
        std::size_t name_size = 0;
        // The first letter rules out most entries before any comparison.
        const auto is = [&](std::string_view name, std::optional<std::string>& value) {
            if (entry.size() > name.size() && entry[name.size()] == '=' && entry.starts_with(name)) {
                into = &value;
                name_size = name.size();
            }
        };
        switch (entry.empty() ? '\0' : entry.front()) {
            case 'T': is("TYX_HOME", vars.tyx_home); break;
            case 'L': is("LOCALAPPDATA", vars.local_app_data); break;
            case 'U': is("USERPROFILE", vars.user_profile); break;
            case 'X': is("XDG_DATA_HOME", vars.xdg_data_home); break;
            case 'H': is("HOME", vars.home); break;
            default: break;
        }
        // The first entry of a name counts, as getenv takes it.
        if (into == nullptr || *into) continue;
        *into = std::string(entry.substr(name_size + 1));
        // A usable TYX_HOME decides alone.
        if (into == &vars.tyx_home && usable(vars.tyx_home, true)) break;
    }
    return vars;
}

HomeVariables own_home_variables() {
    return variables_of(own_environment(), true);
}

std::optional<std::string> home_tree_text(const HomeVariables& vars) {
    auto home = home_text(vars);
    if (!home) return std::nullopt;
    return std::move(home->dir);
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
