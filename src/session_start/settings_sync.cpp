#include "session_start/settings_sync.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/handlers.h"
#include "common/base/json_text.h"
#include "common/records/uuid.h"
#include "platform/file_io.h"
#include "platform/file_text.h"
#include "platform/path_inside.h"
#include "platform/user_dirs.h"
#include "session_start/env_exports.h"

namespace rook {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

void say_tagged(const std::string& line) {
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

// Builds the value as the plain parser does, except that a number that is
// no 64-bit integer (a fraction, an exponent, an integer too large) becomes
// a placeholder text that `restore` turns back into the number's own text,
// so a number the sync does not touch is written back exactly as it stood.
class NumberKeepingParser {
  public:
    using Dom = nlohmann::detail::json_sax_dom_parser<Json>;

    NumberKeepingParser(Json& root, std::vector<std::string>& numbers, const std::string& marker)
        : dom_(root, false), numbers_(numbers), marker_(marker) {}

    bool number_float(Json::number_float_t, const Json::string_t& text) {
        std::string placeholder = marker_ + std::to_string(numbers_.size());
        numbers_.push_back(text);
        return dom_.string(placeholder);
    }

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool string(Json::string_t& v) { return dom_.string(v); }
    bool binary(Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) { return dom_.start_object(n); }
    bool key(Json::string_t& k) { return dom_.key(k); }
    bool end_object() { return dom_.end_object(); }
    bool start_array(std::size_t n) { return dom_.start_array(n); }
    bool end_array() { return dom_.end_array(); }
    template <typename Exception>
    bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
        return dom_.parse_error(position, token, ex);
    }

  private:
    Dom dom_;
    std::vector<std::string>& numbers_;
    const std::string& marker_;
};

// The settings value with its kept numbers; nothing when the text is no JSON.
struct KeptSettings {
    Json value;
    std::vector<std::string> numbers;
    std::string marker;
};

std::optional<KeptSettings> parse_keeping_numbers(std::string_view text) {
    // The library's reader would stop at a NUL byte: the text is read whole.
    if (holds_nul(text)) return std::nullopt;
    KeptSettings kept;
    kept.marker = "rook-kept-number-" + random_uuid_v4() + "-";
    NumberKeepingParser parser(kept.value, kept.numbers, kept.marker);
    if (!Json::sax_parse(text, &parser) || kept.value.is_discarded()) return std::nullopt;
    return kept;
}

// The serialised text with every placeholder put back as its number; an
// error when a placeholder is not found exactly once.
std::optional<std::string> restore_numbers(std::string text, const KeptSettings& kept) {
    for (std::size_t i = 0; i < kept.numbers.size(); ++i) {
        const std::string quoted = "\"" + kept.marker + std::to_string(i) + "\"";
        const auto at = text.find(quoted);
        if (at == std::string::npos || text.find(quoted, at + 1) != std::string::npos) {
            return std::nullopt;
        }
        text.replace(at, quoted.size(), kept.numbers[i]);
    }
    if (text.find(kept.marker) != std::string::npos) return std::nullopt;
    return text;
}

// Why the settings file is to be left as it is, for the warning; nothing
// when it may be replaced. A file with no write permission at all is the
// user's read-only file even to root. A file with more than one hard link
// is never replaced: the rename would leave the other names on the old
// content, and writing it in place could leave it half-written.
std::optional<std::string> why_left_alone(const fs::path& target) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) return std::nullopt;  // the write reports it
    if ((st.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0) return "is read-only";
    if (st.st_nlink > 1) {
        return "has " + std::to_string(st.st_nlink) +
               " hard links, which a replaced file would no longer share";
    }
    return std::nullopt;
}

// The settings file's text; nothing after saying what it is when it cannot
// be taken as text: missing, not a regular file, over the size limit, not
// UTF-8, or unreadable.
std::optional<std::string> read_settings_text(const fs::path& path, const std::string& tag) {
    auto file = platform::read_regular_file(path, kMaxTextFileBytes, platform::LastLink::Follow);
    if (!file) {
        const std::error_code ec = file.error();
        std::string what;
        if (ec == std::errc::no_such_file_or_directory) {
            what = "file missing";
        } else if (ec == platform::make_error_code(platform::FileRefusal::TooLarge)) {
            what = "file is over " + std::to_string(kMaxTextFileBytes >> 20) + " MiB";
        } else if (ec == platform::make_error_code(platform::FileRefusal::NotRegular)) {
            what = path.string() + " is not a regular file";
        } else {
            what = "file cannot be read (" + ec.message() + ")";
        }
        say_tagged(tag + ": " + what + ", skipping");
        return std::nullopt;
    }
    if (!is_valid_utf8(file.value().bytes)) {
        say_tagged(tag + ": file is not UTF-8 text, skipping");
        return std::nullopt;
    }
    return std::move(file.value().bytes);
}

// Reads the settings file for a rewrite, numbers kept as written; nothing
// (after saying why, after `tag`) when it cannot be read as text or holds
// no JSON object.
std::optional<KeptSettings> read_settings(const fs::path& path, const std::string& tag) {
    auto text = read_settings_text(path, tag);
    if (!text) {
        return std::nullopt;
    }
    // A byte-order mark is refused like any other text before the value.
    auto current =
        text->starts_with("\xEF\xBB\xBF") ? std::nullopt : parse_keeping_numbers(*text);
    if (!current || !current->value.is_object()) {
        say_tagged(tag + ": malformed JSON, skipping");
        return std::nullopt;
    }
    return current;
}

// Writes `updated` over the settings file (its link target) with the kept
// numbers, unless the file is to be left alone; false (after saying why,
// `left` naming what was not done) when nothing was written.
bool write_settings(const fs::path& path, const Json& updated, const KeptSettings& kept,
                    const std::string& tag, const std::string& left) {
    std::string error;
    const auto target = link_target(path, &error);
    if (!target) {
        say_tagged(tag + ": write failed: " + error);
        return false;
    }
    if (auto why = why_left_alone(*target)) {
        say_tagged(tag + ": " + target->string() + " " + *why + "; left as it is (" + left + ")");
        return false;
    }
    std::optional<std::string> serialised;
    try {
        serialised = restore_numbers(updated.dump(2), kept);
    } catch (const std::exception& e) {
        say_tagged(tag + ": serialize failed: " + e.what());
        return false;
    }
    if (!serialised) {
        say_tagged(tag + ": serialize failed: a number could not be kept as written");
        return false;
    }
    if (!replace_keeping_link(*target, *serialised, &error)) {
        say_tagged(tag + ": write failed: " + error);
        return false;
    }
    return true;
}

}  // namespace

std::optional<Json> compute_settings_removal(const Json& current,
                                             const std::vector<std::string>& plugin_dirs) {
    if (!current.is_object()) return std::nullopt;
    auto env = current.find("env");
    if (env == current.end() || !env->is_object()) return std::nullopt;
    std::vector<std::string> drop;
    if (auto rook = env->find("ROOK");
        rook != env->end() && rook->is_string() &&
        platform::path_inside_any(rook->get_ref<const std::string&>(), plugin_dirs)) {
        drop.emplace_back("ROOK");
    }
    if (auto live = env->find("LIVE"); live != env->end() && live->is_string()) {
        const std::string& text = live->get_ref<const std::string&>();
        constexpr std::string_view kSuffix = " live";
        if (text.ends_with(kSuffix) &&
            platform::path_inside_any(
                std::string_view(text).substr(0, text.size() - kSuffix.size()), plugin_dirs)) {
            drop.emplace_back("LIVE");
        }
    }
    if (drop.empty()) return std::nullopt;
    Json updated = current;
    for (const auto& key : drop) updated["env"].erase(key);
    if (updated["env"].empty()) updated.erase("env");
    return updated;
}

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
        say_tagged("settings.json sync: no home dir");
        return;
    }
    auto current = read_settings(*path, "settings.json sync");
    if (!current) return;
    auto updated = compute_settings_update(current->value, *rook, live);
    if (!updated) return;
    if (!write_settings(*path, *updated, *current, "settings.json sync",
                        "its env would be ROOK=" + *rook + " LIVE=" + live)) {
        return;
    }
    say_tagged("synced settings.json env: ROOK=" + *rook + " LIVE=" + live);
}

// `plugin-unset-env DIR...`: the uninstall step that takes back what the
// session start wrote into the user's settings, under the sync's rules for
// that file. Exit 0 when the file holds no such entry any more (removed now,
// or never there), 1 when it could not be read as settings or not be
// written.
int handle_plugin_unset_env(const cli::PluginUnsetEnv& args) {
    const std::string tag = "settings.json";
    if (args.plugin_dir.empty()) {
        say_tagged(tag + ": no plugin directory given, nothing removed");
        return 1;
    }
    auto path = settings_file_path();
    if (!path) {
        say_tagged(tag + ": no home dir");
        return 1;
    }
    std::error_code ec;
    if (!fs::exists(*path, ec)) {
        say_tagged(tag + ": no file at " + path->string() + ", nothing to remove");
        return 0;
    }
    auto current = read_settings(*path, tag);
    if (!current) return 1;
    auto updated = compute_settings_removal(current->value, args.plugin_dir);
    if (!updated) {
        say_tagged(tag + ": env holds no ROOK or LIVE of the plugin, nothing to remove");
        return 0;
    }
    std::string removed;
    for (const char* key : {"ROOK", "LIVE"}) {
        const bool was = current->value["env"].contains(key);
        const bool is = updated->contains("env") && (*updated)["env"].contains(key);
        if (was && !is) removed += removed.empty() ? key : std::string(" and ") + key;
    }
    if (!write_settings(*path, *updated, *current, tag, "env " + removed + " not removed")) {
        return 1;
    }
    say_tagged(tag + ": removed env " + removed + " (set by the plugin) from " + path->string());
    return 0;
}

}  // namespace rook
