#pragma once
// The project history kept in perch records: which repositories the agent
// behind a perch has worked in, with the branch last seen and the UTC times
// of the first and latest sighting. The two array operations also serve the
// tracked agent record's project and machine histories.
//
// Every update works on the generic JSON value of the file, so keys the
// program does not know survive, and keys keep their order.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

// Records one sighting of `name` in a history array: the first object whose
// "name" equals it gets "last_seen" = now (and "branch" when one is given);
// otherwise {name, branch (only when given), first_seen, last_seen} is
// appended. A non-array value is left alone. Always returns true.
bool append_history_entry(nlohmann::ordered_json& history, std::string_view name,
                          const std::optional<std::string>& branch, std::string_view now);

// Brings bare-name elements up to date: a name some object already carries is
// dropped, any other becomes {name, branch "", first_seen, last_seen} with
// the fallback time, in its place. A second run changes nothing.
void normalize_legacy_strings_to_objects(nlohmann::ordered_json& history,
                                         std::string_view fallback);

// Records every name in the perch's info.json "project_history". True when
// the file was rewritten; false when nothing changed, the names are empty,
// the record cannot be read or parsed, or the write failed.
bool append_project_history(std::string_view perch_id, const std::vector<std::string>& names,
                            const std::optional<std::string>& branch);

// Whether the perch's "project_history" holds `name` (a bare text or an
// object's "name"); any failure to read counts as no history.
bool perch_has_repo_history(std::string_view perch_id, std::string_view name);
bool perch_has_any_repo_history(std::string_view perch_id, const std::vector<std::string>& names);

// The repository names of the current directory: the repository directory's
// base name, then its origin remote's name when that differs; outside a
// repository the current directory's own name; empty only when the current
// directory is unknown or has no name.
std::vector<std::string> derive_current_repo_names();

// The repository name in a git remote address ("…/org/repo.git" -> "repo",
// "host:repo.git" -> "repo"); nothing when that comes out empty.
std::optional<std::string> parse_remote_basename(std::string_view address);

}  // namespace rook
