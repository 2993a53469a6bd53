#include "platform/user_dirs.h"

#include <cstdlib>
#include <string_view>

namespace rook::platform {

namespace fs = std::filesystem;

namespace {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t len = 0;
        unsigned cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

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

std::optional<fs::path> local_app_data_dir() {
    if (auto v = env_text_nonempty("LOCALAPPDATA")) return fs::path(*v);
    if (auto v = env_text("USERPROFILE")) return fs::path(*v) / "AppData" / "Local";
    if (auto v = env_text_nonempty("XDG_DATA_HOME")) return fs::path(*v);
    if (auto v = env_text_nonempty("HOME")) return fs::path(*v) / ".local" / "share";
    return std::nullopt;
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
