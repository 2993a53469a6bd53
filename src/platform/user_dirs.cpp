#include "platform/user_dirs.h"

#include <cstdlib>
#include <string_view>

#include "platform/file_text.h"

namespace rook::platform {

namespace fs = std::filesystem;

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

std::optional<DirFromEnv> local_app_data_base() {
    if (auto v = env_text_nonempty("LOCALAPPDATA")) return DirFromEnv{fs::path(*v), "LOCALAPPDATA"};
    if (auto v = env_text("USERPROFILE")) {
        return DirFromEnv{fs::path(*v) / "AppData" / "Local", "USERPROFILE"};
    }
    if (auto v = env_text_nonempty("XDG_DATA_HOME")) {
        return DirFromEnv{fs::path(*v), "XDG_DATA_HOME"};
    }
    if (auto v = env_text_nonempty("HOME")) {
        return DirFromEnv{fs::path(*v) / ".local" / "share", "HOME"};
    }
    return std::nullopt;
}

std::optional<fs::path> local_app_data_dir() {
    auto base = local_app_data_base();
    if (!base) return std::nullopt;
    return std::move(base->dir);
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
