#include "session_start/settings_sync.h"

#include <cstdio>
#include <string>

#include "platform/file_text.h"
#include "platform/user_dirs.h"
#include "session_start/env_exports.h"

namespace rook {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void say(const std::string& line) {
    const std::string text = "[rook] " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool holds_text(const Json& object, const char* key, std::string_view expected) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

std::optional<fs::path> home_dir() {
    if (auto profile = platform::env_text("USERPROFILE")) {
        if (profile->empty()) return std::nullopt;
        return fs::path(*profile);
    }
    auto home = platform::env_text_nonempty("HOME");
    if (!home) return std::nullopt;
    return fs::path(*home);
}

}  // namespace

std::optional<Json> compute_settings_update(const Json& current, std::string_view expected_rook,
                                            std::string_view expected_live) {
    if (!current.is_object()) return std::nullopt;
    auto env = current.find("env");
    if (env != current.end() && env->is_object() && holds_text(*env, "ROOK", expected_rook) &&
        holds_text(*env, "LIVE", expected_live)) {
        return std::nullopt;
    }
    Json updated = current;
    Json& target = updated["env"];
    if (!target.is_object()) target = Json::object();
    target["ROOK"] = std::string(expected_rook);
    target["LIVE"] = std::string(expected_live);
    return updated;
}

std::optional<fs::path> settings_file_path() {
    if (auto config = platform::env_text_nonempty("CLAUDE_CONFIG_DIR")) {
        return fs::path(*config) / "settings.json";
    }
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".claude" / "settings.json";
}

void sync_settings_json() {
    auto env_file = env_file_path();
    if (!env_file) return;
    auto env_text = read_utf8_file(*env_file);
    if (!env_text) return;
    auto rook = parse_rook_from_env_file(*env_text);
    if (!rook) return;
    const std::string live = *rook + " live";

    auto path = settings_file_path();
    if (!path) {
        say("settings.json sync: no home dir");
        return;
    }
    auto text = read_utf8_file(*path);
    if (!text) {
        say("settings.json sync: file missing, skipping");
        return;
    }
    // A byte-order mark is refused like any other text before the value.
    Json current =
        text->starts_with("\xEF\xBB\xBF") ? Json(nullptr) : Json::parse(*text, nullptr, false);
    if (current.is_discarded() || !current.is_object()) {
        say("settings.json sync: malformed JSON, skipping");
        return;
    }
    auto updated = compute_settings_update(current, *rook, live);
    if (!updated) return;
    std::string serialised;
    try {
        serialised = updated->dump(2);
    } catch (const std::exception& e) {
        say(std::string("settings.json sync: serialize failed: ") + e.what());
        return;
    }
    std::string error;
    if (!replace_keeping_link(*path, serialised, &error)) {
        say("settings.json sync: write failed: " + error);
        return;
    }
    say("synced settings.json env: ROOK=" + *rook + " LIVE=" + live);
}

}  // namespace rook
