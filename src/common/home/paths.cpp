#include "common/home/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "common/base/fatal.h"
#include "common/records/id_validate.h"
#include "platform/user_dirs.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPsycheSuffix = "-psyche";

constexpr const char* kEnvMissing = "environment variable not found";

// Every variable that can name the home tree, in the order they are asked.
constexpr const char* kNoHomeVariable =
    "TYX_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME or HOME must be set";

// The home and the environment variable that named it (or the base it lies
// under), which every failure to create a top-level directory names.
struct ResolvedHome {
    fs::path path;
    std::string_view from;
};

// Why the home tree could not be found or made: the two parts of the line
// that stops the command.
struct HomeFailure {
    std::string message;
    std::string detail;
};

// Creates the directory when nothing at all exists at `dir` (a plain file
// counts as existing and is left for the caller to trip over later). A
// failure is "Failed to create <what> <dir>: <cause> (from <var>)"; a
// directory on the way that may not be searched is "Cannot reach <what>
// <dir>: <cause> (from <var>)", since whether `dir` exists cannot be told.
std::optional<HomeFailure> make_top_level(const fs::path& dir, std::string_view what,
                                          std::string_view from) {
    std::error_code ec;
    if (fs::exists(dir, ec)) return std::nullopt;
    const std::string named = std::string(what) + " " + dir.string();
    const std::string var = " (from " + std::string(from) + ")";
    if (ec) return HomeFailure{"Cannot reach " + named, ec.message() + var};
    if (auto err = create_private_directories(dir)) {
        return HomeFailure{"Failed to create " + named, err.message() + var};
    }
    return std::nullopt;
}

void ensure_top_level(const fs::path& dir, std::string_view what, std::string_view from) {
    if (auto failure = make_top_level(dir, what, from)) {
        stop_command(failure->message, failure->detail);
    }
}

// The home the environment names, not yet looked at. A relative TYX_HOME is
// refused: it would name another directory in every working directory (and
// a quoted `~` would become a folder named `~` here).
Result<ResolvedHome, HomeFailure> named_home() {
    auto chosen = platform::home_tree_from(platform::own_environment());
    if (!chosen) return err_of(HomeFailure{kNoHomeVariable, kEnvMissing});
    if (std::string_view(chosen->variable) == "TYX_HOME" && !chosen->dir.is_absolute()) {
        const std::string value = chosen->dir.string();
        return err_of(HomeFailure{
            "TYX_HOME is not an absolute path",
            "'" + value + "' would name a directory under the working directory" +
                (value.starts_with('~') ? "; a quoted ~ is not expanded (write \"$HOME\")" : "")});
    }
    return ResolvedHome{std::move(chosen->dir), chosen->variable};
}

ResolvedHome chosen_home() {
    auto home = named_home();
    if (!home) stop_command(home.error().message, home.error().detail);
    return std::move(home).value();
}

// The home, made when missing.
Result<ResolvedHome, HomeFailure> find_home() {
    auto home = named_home();
    if (!home) return home;
    const bool named = std::string_view(home.value().from) == "TYX_HOME";
    if (auto failure = make_top_level(home.value().path,
                                      named ? "TYX_HOME directory" : "tyx home directory",
                                      home.value().from)) {
        return err_of(std::move(*failure));
    }
    return home;
}

ResolvedHome resolve_home() {
    auto home = find_home();
    if (!home) stop_command(home.error().message, home.error().detail);
    return std::move(home).value();
}

fs::path home_child(const fs::path& relative, std::string_view what) {
    const ResolvedHome home = resolve_home();
    fs::path dir = home.path / relative;
    ensure_top_level(dir, what, home.from);
    return dir;
}

// The number of bytes at `i` that decode to one character: a well-formed
// UTF-8 sequence, or else the longest prefix of one (at least one byte),
// which a lossy decoder turns into a single replacement character.
size_t utf8_unit_length(std::string_view s, size_t i) {
    const auto lead = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        if (lead == 0xE0) lo = 0xA0;  // no overlong forms
        if (lead == 0xED) hi = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        if (lead == 0xF0) lo = 0x90;  // no overlong forms
        if (lead == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    }
    size_t k = 1;
    for (; k < len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
        if (!ok) break;
    }
    return k;
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
    // Collect the missing parents from the deepest up, then create them top
    // down, so every level we make gets the private mode.
    std::vector<fs::path> missing;
    std::error_code ec;
    for (fs::path cur = dir.parent_path(); !cur.empty();) {
        if (fs::exists(fs::symlink_status(cur, ec))) break;
        missing.push_back(cur);
        fs::path parent = cur.parent_path();
        if (parent == cur) break;
        cur = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
            return std::error_code(errno, std::generic_category());
        }
    }
    if (::mkdir(dir.c_str(), 0700) == 0) return {};
    const int saved = errno;
    // Another process may have created it in the meantime; anything else in
    // the way (a file, a dangling link) is a failure.
    if (saved == EEXIST && fs::is_directory(dir, ec)) return {};
    return std::error_code(saved, std::generic_category());
}

bool is_safe_path_component(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return text.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

fs::path join_component(const fs::path& base, std::string_view component) {
    fs::path out = base.empty() ? fs::path() : base / "";
    out += std::string(component);
    return out;
}

fs::path tyx_home() {
    return resolve_home().path;
}

Result<fs::path> find_tyx_home() {
    auto home = find_home();
    if (!home) return err(home.error().message + ": " + home.error().detail);
    return std::move(home).value().path;
}

std::string home_tree_text() {
    const auto chosen = platform::home_tree_from(platform::own_environment());
    if (!chosen)
        return "(none: TYX_HOME, LOCALAPPDATA, USERPROFILE, XDG_DATA_HOME and HOME are unset)";
    std::string text = chosen->dir.string();
    if (std::string_view(chosen->variable) == "TYX_HOME") return text + " (from TYX_HOME)";
    return text + " (the default under " + chosen->variable + "; TYX_HOME is not set)";
}

fs::path rookery_dir() {
    return home_child("rookery", "rookery directory");
}

RookeryReach reach_rookery() {
    const ResolvedHome home = chosen_home();
    fs::path rookery = home.path / "rookery";
    std::error_code ec;
    for (const fs::path& dir : {home.path, rookery}) {
        if (fs::exists(dir, ec)) continue;
        if (ec) return RookeryReach{std::move(rookery), ec};
        break;  // missing: made below
    }
    return RookeryReach{rookery_dir(), {}};
}

fs::path perch_dir(std::string_view perch_id) {
    return join_component(rookery_dir(), perch_id);
}

fs::path info_file(std::string_view perch_id) {
    return info_file(rookery_dir(), perch_id);
}

fs::path ready_file(std::string_view perch_id) {
    return ready_file(rookery_dir(), perch_id);
}

fs::path info_file(const fs::path& rookery, std::string_view perch_id) {
    return join_component(rookery, perch_id) / "info.json";
}

fs::path ready_file(const fs::path& rookery, std::string_view perch_id) {
    return join_component(rookery, perch_id) / "ready";
}

fs::path last_commune_epoch_path(std::string_view perch_id) {
    return perch_dir(perch_id) / ".last-commune-epoch";
}

std::string psyche_id_for(std::string_view self_id) {
    std::string id(self_id);
    id += kPsycheSuffix;
    return id;
}

std::optional<std::string> self_id_of_psyche(std::string_view psyche_id) {
    if (psyche_id.size() <= kPsycheSuffix.size() || !psyche_id.ends_with(kPsycheSuffix)) {
        return std::nullopt;
    }
    return std::string(psyche_id.substr(0, psyche_id.size() - kPsycheSuffix.size()));
}

std::optional<std::string> valid_self_of_psyche(std::string_view psyche_id) {
    auto self = self_id_of_psyche(psyche_id);
    if (!self || !validate_agent_id(*self)) return std::nullopt;
    return self;
}

fs::path psyche_wrapper_pid_file(std::string_view self_id) {
    std::string name = ".psyche-wrapper-";
    name += self_id;
    name += ".pid";
    return join_component(rookery_dir(), name);
}

fs::path psyche_wrapper_log_file(std::string_view self_id) {
    std::string name = ".psyche-wrapper-";
    name += self_id;
    name += ".log";
    return join_component(rookery_dir(), name);
}

fs::path tracked_root() {
    return home_child(fs::path("psyches") / "tracked", "psyche directory");
}

fs::path seed_path() {
    return tracked_root() / "seed";
}

fs::path agent_worktree_path(std::string_view agent_id) {
    return join_component(tracked_root() / "agents", agent_id);
}

fs::path tracked_agent_info_path(std::string_view agent_id) {
    return agent_worktree_path(agent_id) / "info.json";
}

fs::path project_worktree_path(std::string_view project_name) {
    return join_component(tracked_root() / "projects", project_name);
}

fs::path echo_input_path(std::int64_t epoch) {
    return tracked_root() / ("echo-input-" + std::to_string(epoch) + ".jsonl");
}

std::string agent_branch_name(std::string_view agent_id) {
    return "a-" + std::string(agent_id);
}

std::string project_branch_name(std::string_view project_name) {
    return "p-" + std::string(project_name);
}

fs::path status_dir() {
    return home_child("status", "status directory");
}

fs::path bin_dir() {
    return home_child("bin", "bin dir");
}

fs::path pulse_dir() {
    return home_child("pulses", "pulse directory");
}

fs::path pulse_file(std::string_view self_id) {
    return join_component(pulse_dir(), std::string(self_id) + ".json");
}

fs::path claude_projects_root() {
    auto dir = platform::claude_projects_dir();
    if (!dir) stop_command("CLAUDE_CONFIG_DIR, USERPROFILE or HOME must be set", kEnvMissing);
    return *dir;
}

std::string encode_project_path(const fs::path& dir) {
    const std::string& s = dir.native();
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-') {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // One dash per character, whatever its encoded length; a broken
        // sequence counts as the one replacement character it decodes to.
        out += '-';
        i += utf8_unit_length(s, i);
    }
    return out;
}

}  // namespace rook
