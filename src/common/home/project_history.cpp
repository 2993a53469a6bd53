/*
 * Reads and updates the list of repositories kept in a perch's record, and works out which
 * repository names the current directory stands for. An update reads the whole record, changes a
 * copy of the list and writes the record back when the copy differs in content. The queries read
 * the record afresh on each call and change nothing. Name discovery walks up from the current
 * directory to a `.git` entry, then asks git for the origin address and cuts a name out of it.
 */
#include "common/home/project_history.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include "common/base/json_text.h"
#include "common/home/record_changes.h"
#include "platform/file_text.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/process/win_spawn.h"

namespace rook {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The result may be any JSON value, not just an object, so callers test is_object() before they
// look up a member.
std::optional<ordered_json> read_record(std::string_view perch_id) {
    auto text = read_utf8_file(info_file(perch_id));
    if (!text) return std::nullopt;
    ordered_json j = parse_json_text<nlohmann::ordered_json>(*text);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

// Element-wise equality where objects compare by their keys and values,
// whatever the order of the keys.
bool same_history(const ordered_json& a, const ordered_json& b) {
    // The ordered type compares an object's members in sequence, so both sides pass through text
    // into the plain type, whose objects are sorted by key: {"name":"a","branch":"b"} then equals
    // {"branch":"b","name":"a"}. The replace handler keeps dump from throwing on text that is not
    // UTF-8.
    return nlohmann::json::parse(a.dump(-1, ' ', false, ordered_json::error_handler_t::replace)) ==
           nlohmann::json::parse(b.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

std::string trim(std::string_view s) {
    const char* ws = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(ws);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(ws);
    return std::string(s.substr(first, last - first + 1));
}

std::optional<std::string> utf8_name(const fs::path& dir) {
    std::string name = dir.filename().string();
    // A root such as "/" has an empty filename, and a name that is not UTF-8 could not be stored
    // as JSON text.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return std::nullopt;
    return name;
}

std::optional<std::string> origin_remote_name(const fs::path& cwd) {
    auto out =
        spawn_capture_no_inherit("git", {"-C", cwd.string(), "remote", "get-url", "origin"}, {});
    if (!out || out.value().exit_code != 0) return std::nullopt;
    const std::string& text = out.value().stdout_bytes;
    if (!is_valid_utf8(text)) return std::nullopt;
    // git ends the address with a newline, which would otherwise stay in the name and hide the
    // ".git" ending.
    return parse_remote_basename(trim(text));
}

}  // namespace

bool append_history_entry(ordered_json& history, std::string_view name,
                          const std::optional<std::string>& branch, std::string_view now) {
    if (!history.is_array()) return true;
    for (auto& el : history) {
        if (!el.is_object()) continue;
        auto n = el.find("name");
        if (n == el.end() || !n->is_string() || n->get_ref<const std::string&>() != name) continue;
        el["last_seen"] = std::string(now);
        // Without a branch the one recorded earlier stays, so a sighting with no known branch does
        // not erase it.
        if (branch) el["branch"] = *branch;
        return true;
    }
    ordered_json entry = ordered_json::object();
    entry["name"] = std::string(name);
    if (branch) entry["branch"] = *branch;
    entry["first_seen"] = std::string(now);
    entry["last_seen"] = std::string(now);
    history.push_back(std::move(entry));
    return true;
}

void normalize_legacy_strings_to_objects(ordered_json& history, std::string_view fallback) {
    if (!history.is_array()) return;
    // Names held by objects are collected over the whole array first, so a bare name is dropped
    // even when its object comes later: ["a", {"name":"a"}] keeps just the object.
    std::set<std::string> known;
    for (const auto& el : history) {
        if (!el.is_object()) continue;
        auto n = el.find("name");
        if (n != el.end() && n->is_string()) known.insert(n->get<std::string>());
    }
    ordered_json settled = ordered_json::array();
    for (auto& el : history) {
        if (!el.is_string()) {
            settled.push_back(std::move(el));
            continue;
        }
        std::string name = el.get<std::string>();
        // The insert also remembers bare names already converted, so ["b", "b"] becomes one
        // object.
        if (!known.insert(name).second) continue;  // already carried by an entry
        ordered_json entry = ordered_json::object();
        entry["name"] = name;
        entry["branch"] = "";
        entry["first_seen"] = std::string(fallback);
        entry["last_seen"] = std::string(fallback);
        settled.push_back(std::move(entry));
    }
    history = std::move(settled);
}

bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch) {
    if (names.empty()) return false;
    auto record = read_record(perch_id);
    if (!record || !record->is_object()) return false;

    const std::string now = now_iso_utc();
    // A missing or non-array history counts as an empty one, and the array built here then takes
    // its place.
    ordered_json before = ordered_json::array();
    if (auto it = record->find("project_history"); it != record->end() && it->is_array()) {
        before = *it;
    }
    ordered_json after = before;
    // Bare names must become objects before the sightings are recorded: append_history_entry
    // matches objects only and would add a second entry beside a bare name.
    normalize_legacy_strings_to_objects(after, now);
    for (const auto& name : names) append_history_entry(after, name, branch, now);
    // last_seen takes part in the comparison, so a repeated sighting is still written when its
    // time differs from the stored one.
    if (same_history(before, after)) return false;

    (*record)["project_history"] = std::move(after);
    std::string text;
    // dump() throws on text that is not UTF-8, which a caller's name or branch may carry; the file
    // has not been touched at that point.
    try {
        text = record->dump();
    } catch (const ordered_json::exception&) {
        return false;
    }
    // Writing through write_perch_record also notes the change, so readers holding a mark learn of
    // it.
    return write_perch_record(perch_id, text).ok();
}

bool perch_has_repo_history(std::string_view perch_id, std::string_view name) {
    auto record = read_record(perch_id);
    if (!record || !record->is_object()) return false;
    auto it = record->find("project_history");
    if (it == record->end() || !it->is_array()) return false;
    for (const auto& el : *it) {
        // A query does not normalize the list, so it has to match bare names as well as objects.
        if (el.is_string() && el.get_ref<const std::string&>() == name) return true;
        if (el.is_object()) {
            auto n = el.find("name");
            if (n != el.end() && n->is_string() && n->get_ref<const std::string&>() == name) {
                return true;
            }
        }
    }
    return false;
}

bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names) {
    // The record is read again for each name until one matches; an empty list gives false.
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return perch_has_repo_history(perch_id, n); });
}

std::vector<std::string> derive_current_repo_names() {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec || cwd.empty()) return {};

    std::optional<fs::path> repo;
    for (fs::path dir = cwd;;) {
        std::error_code probe;
        // Any kind of entry counts, so a `.git` file, as in a linked worktree, marks a repository
        // too.
        if (fs::exists(dir / ".git", probe)) {
            repo = dir;
            break;
        }
        fs::path parent = dir.parent_path();
        // A root is its own parent and a bare relative name has an empty one; either ends the
        // climb.
        if (parent == dir || parent.empty()) break;
        dir = parent;
    }

    if (repo) {
        if (auto name = utf8_name(*repo)) {
            std::vector<std::string> names{*name};
            // git is asked from where the walk started, not from the
            // repository directory it found.
            if (auto origin = origin_remote_name(cwd); origin && *origin != *name) {
                names.push_back(*origin);
            }
            return names;
        }
    }
    // Reached outside a repository, and also when the repository directory has no usable name.
    if (auto name = utf8_name(cwd)) return {*name};
    return {};
}

std::optional<std::string> parse_remote_basename(std::string_view address) {
    if (address.empty()) return std::nullopt;
    std::string_view s = address;
    // The cut at the last slash comes first, then the one at the last colon, so both address forms
    // work: "git@host:team/app.git" gives "app.git", and "host:app.git" without a slash gives the
    // same. The ending is dropped last, leaving "app".
    if (auto slash = s.rfind('/'); slash != std::string_view::npos) s = s.substr(slash + 1);
    if (auto colon = s.rfind(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
    if (s.ends_with(".git")) s.remove_suffix(4);
    if (s.empty()) return std::nullopt;
    return std::string(s);
}

}  // namespace rook
