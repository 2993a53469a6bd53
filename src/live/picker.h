#pragma once
// The launch picker: the JSON from which `/tyx:live` without an argument asks
// the user which live agent to launch (`rook live pick-spec`), and the
// collision report for one name (`--resolve NAME`). The SessionStart hook
// embeds the same picker JSON in its auto-pick block.
//
// Without a name the picker JSON comes from the project's `.claude/LIVE_AGENT_IDS.json`
// (relative to the current directory) and the rookery's perches: one offline
// agent gives kind "auto", two or more "pick", none offline "all-live", an
// empty history "prompt-new". With a name the kind is "resolve". Nothing is
// written; every unreadable input degrades to an empty one.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook::picker {

// One starter agent offered to a project without history.
struct Starter {
    std::string_view name;
    std::string_view description;
};

// The ten starters in the order they are offered.
const std::vector<Starter>& starter_pool();

// The picker JSON for the current directory at this moment, as compact JSON
// text (the keys in the order they are listed for each kind; invalid UTF-8
// replaced).
std::string build_spec(const std::optional<std::string>& name);

// The label prefix of the starters: the id-safe characters of `basename`,
// at most 52 of them; nothing when none is left.
std::optional<std::string> starter_pool_repo_prefix(std::string_view basename);

// The ASCII letters, digits, '-' and '_' of `text`, in order.
std::string id_safe_chars(std::string_view text);

// Whether the perch's recorded cwd is `repo` (a perch without a readable
// record or without a cwd counts as a match).
bool perch_matches_repo(std::string_view perch_id, const std::filesystem::path& repo);

// Whether two path texts name the same directory, compared component by
// component: '/' and '\' both separate, repeated separators and "."
// components do not count, and a rooted path never equals a relative one.
bool same_path(std::string_view a, std::string_view b);

// The last component of a path text ('/' or '\' separating, trailing
// separators and "." components ignored); nothing when there is none or
// it is "..".
std::optional<std::string> final_component(std::string_view path_text);

}  // namespace rook::picker
