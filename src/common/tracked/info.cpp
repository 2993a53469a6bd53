/*
 * Keeps a JSON record for each agent in its worktree, telling when and on which machine it last
 * started and which machines and projects it has seen. A bump reads the record or starts a fresh
 * one, edits it in memory, and replaces the file only when some edit reported a change. The boot
 * variant wraps the same bump in the worktree's lock and commits the result. The reader prefers
 * this record and falls back to the agent's perch file when it is absent or does not parse.
 */
#include "common/tracked/info.h"

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "platform/file_text.h"
#include "common/tracked/git.h"
#include "common/home/paths.h"
#include "common/home/project_history.h"
#include "common/records/time.h"
#include "common/tracked/commit.h"
#include "common/tracked/error.h"
#include "common/tracked/seed.h"
#include "common/tracked/sessions.h"
#include "platform/dir_lock.h"
#include "common/records/types.h"

namespace rook {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Missing and Unreadable are kept apart because a missing record is created anew, while one that
// is there but cannot be read stops the bump before it writes.
enum class ReadOutcome { Text, Missing, Unreadable };

ReadOutcome read_whole(const fs::path& p, std::string& out) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        std::error_code ec;
        // symlink_status looks at the link itself, so a link to nothing counts as Unreadable, not
        // Missing.
        return fs::exists(fs::symlink_status(p, ec)) ? ReadOutcome::Unreadable
                                                     : ReadOutcome::Missing;
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    // An empty file sets the fail bit of `ss`, not of `in`, so it still counts as Text. `out` is
    // set only on that outcome.
    if (in.bad()) return ReadOutcome::Unreadable;
    out = ss.str();
    return ReadOutcome::Text;
}

// The JSON type keeps insertion order, so the order of these lines is the order of the keys in a
// new file.
Json fresh_record(std::string_view id) {
    Json j = Json::object();
    j["agent_id"] = std::string(id);
    j["last_started"] = "";
    j["last_machine_name"] = "";
    j["machine_history"] = Json::array();
    j["project_history"] = Json::array();
    j["last_project_name"] = nullptr;
    return j;
}

// A value of another type counts as unequal, so put_text replaces it with text.
bool is_text_equal(const Json& obj, const char* key, std::string_view value) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

// Puts `value` under `key` unless it already holds that text.
bool put_text(Json& obj, const char* key, std::string_view value) {
    if (is_text_equal(obj, key, value)) return false;
    obj[key] = std::string(value);
    return true;
}

// Returns a copy; the callers edit it and store it back only if it differs. A field that is not an
// array is treated as empty.
Json array_or_empty(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_array()) ? *it : Json::array();
}

bool update_machine_history(Json& obj, const std::string& machine, const std::string& now) {
    Json list = array_or_empty(obj, "machine_history");
    const Json before = list;
    append_history_entry(list, machine, std::nullopt, now);
    // Comparing whole lists catches a change inside an existing entry as well as an added one.
    if (list == before) return false;
    obj["machine_history"] = std::move(list);
    return true;
}

// `names` must not be empty, since front() of an empty vector is undefined; the caller checks.
// With {"a", "b"}, "a" becomes the last project and both go to the history.
bool update_projects(Json& obj, const std::vector<std::string>& names,
                     const std::optional<std::string>& branch, const std::string& now) {
    bool changed = put_text(obj, "last_project_name", names.front());
    Json list = array_or_empty(obj, "project_history");
    // Copied before the old strings are converted, so a conversion alone also counts as a change
    // and is saved.
    const Json before = list;
    normalize_legacy_strings_to_objects(list, now);
    for (const auto& name : names) append_history_entry(list, name, branch, now);
    if (list != before) {
        obj["project_history"] = std::move(list);
        changed = true;
    }
    return changed;
}

// Looks at the front entry only, which may be a plain string or an object with a "name". An empty
// name counts as none.
std::optional<std::string> first_project_name(const nlohmann::json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("project_history");
    if (it == record.end() || !it->is_array() || it->empty()) return std::nullopt;
    const auto& first = it->front();
    std::string name;
    if (first.is_string()) {
        name = first.get<std::string>();
    } else if (first.is_object() && first.contains("name") && first["name"].is_string()) {
        name = first["name"].get<std::string>();
    }
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace

// True means that the file was written. False covers a bad id, an unreadable record, nothing to
// change and a failed write alike.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& names,
                             const std::optional<std::string>& branch) {
    const std::string machine = hostname();
    const std::string now = now_iso_utc();
    // The id is checked before a path is built from it or a worktree is made for it.
    if (!validate_id_chars(agent_id)) return false;
    const fs::path path = tracked_agent_info_path(agent_id);
    (void)ensure_agent_worktree(agent_id);  // other failures show up as a failed write

    std::string text;
    Json obj;
    bool changed = false;
    switch (read_whole(path, text)) {
        case ReadOutcome::Unreadable:
            return false;
        case ReadOutcome::Missing:
            obj = fresh_record(agent_id);
            changed = true;
            break;
        case ReadOutcome::Text:
            // Text that is not UTF-8 is marked discarded, to share the path of broken JSON: a
            // fresh record replaces it. Valid JSON that is not an object is left untouched.
            obj = is_valid_utf8(text) ? parse_json_text<Json>(text)
                                      : Json(Json::value_t::discarded);
            if (obj.is_discarded()) {
                obj = fresh_record(agent_id);
                changed = true;
            } else if (!obj.is_object()) {
                return false;
            }
            break;
    }

    changed |= put_text(obj, "agent_id", agent_id);
    // `|=` runs its right side even when `changed` is already true; with `||` the later updates
    // would be skipped.
    if (trigger == "boot" || trigger == "migrate") changed |= put_text(obj, "last_started", now);
    changed |= put_text(obj, "last_machine_name", machine);
    changed |= update_machine_history(obj, machine, now);
    const bool project_trigger =
        trigger == "commune" || trigger == "signoff" || trigger == "migrate";
    if (project_trigger && !names.empty()) changed |= update_projects(obj, names, branch, now);
    if (!changed) return false;

    // By default dump throws on a string that is not UTF-8; the replace handler writes U+FFFD
    // instead, so an odd name or branch cannot stop the bump.
    const std::string out = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    return atomic_write_string(path, out).ok();
}

std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id) {
    if (!validate_id_chars(agent_id)) return std::nullopt;
    if (auto text = read_utf8_file(tracked_agent_info_path(agent_id))) {
        if (auto info = TrackedAgentInfo::from_json(*text)) {
            return TrackedAgentSummary{info.value().last_started, info.value().last_machine_name,
                                       info.value().last_project_name};
        }
    }
    auto perch_text = read_utf8_file(info_file(agent_id));
    if (!perch_text) return std::nullopt;
    auto record = parse_json_text(*perch_text);
    if (record.is_discarded()) return std::nullopt;
    TrackedAgentSummary s;
    if (record.is_object()) {
        auto it = record.find("started");
        if (it != record.end() && it->is_string()) s.last_started = it->get<std::string>();
    }
    // The machine is not taken from the perch file: the fallback reports the one this code runs
    // on.
    s.last_machine_name = hostname();
    s.last_project_name = first_project_name(record);
    return s;
}

// Gathers the project names and branch from the current directory, then bumps. It takes no lock
// and makes no commit, unlike the boot variant.
bool bump_tracked_agent_info_here(std::string_view agent_id, std::string_view trigger) {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    const std::vector<std::string> names = derive_current_repo_names();
    const std::string branch = head_branch_or_empty(ec ? std::filesystem::path() : cwd);
    return bump_tracked_agent_info(agent_id, trigger, names, branch);
}

Status<TrackedError> bump_tracked_agent_info_for_boot(std::string_view agent_id) {
    if (!validate_id_chars(agent_id)) {
        return err_of(TrackedError::invalid_id(std::string(agent_id)));
    }
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt) {
        // No worktree to commit in (the store has said why): the record is
        // written all the same where its directory exists.
        (void)bump_tracked_agent_info(agent_id, "boot", {}, std::string());
        return Unit{};
    }
    // Taken before the record is read and held until return, so reading, writing and committing
    // are one step for others who take the same lock.
    platform::DirLock lock(wt.value(), kWorktreeLockWait);
    if (!lock.locked()) return err_of(TrackedError::io_error(lock.error()));
    // A false result ends in success without a commit, as no new record was written.
    if (!bump_tracked_agent_info(agent_id, "boot", {}, std::string())) return Unit{};
    return commit_agent_payload(wt.value(), {"info.json"},
                                compose_commit_subject("info", agent_id, "boot", ""));
}

}  // namespace rook
