#pragma once
// The bare seed repository under the tracked root and the worktrees that
// hang off it: agents/<id> on branch a-<id>, projects/<name> on p-<name>.
// Every tracked write ensures its worktree, which ensures the seed, which
// runs the legacy-layout migration pass.

#include <filesystem>
#include <string_view>

#include "platform/result.h"
#include "common/tracked/error.h"

namespace rook {

// Makes sure <tracked root>/seed is a bootstrapped bare repository (HEAD on
// main, which holds one empty-tree commit "init: tracked seed", and the
// store's configuration), then runs the migration pass. A new seed is built
// in a private staging directory and renamed into place only when complete,
// so an interrupted creation never leaves a seed that looks finished; a seed
// left half-made by an older run is finished on the next call.
Result<std::filesystem::path, TrackedError> ensure_seed();

// The agent's worktree <tracked root>/agents/<id>, created on branch a-<id>
// from main when it has no .git entry (or re-added on its existing branch
// after its folder was deleted). Refuses ids that fail validate_id_chars
// before touching anything.
//
// A plain directory found in the worktree's place (files written while git
// was unavailable) is adopted: it is set aside, the worktree is added, and
// its files are moved in. A file the checkout also holds is not overwritten:
// the checkout's copy stays and the other is kept beside it as
// "<name>.recovered" (or ".recovered-<n>"), with a warning. When the add
// fails the directory is put back as it was.
Result<std::filesystem::path, TrackedError> ensure_agent_worktree(std::string_view id);

// The same for <tracked root>/projects/<name> on branch p-<name>, with the
// same adoption of a plain directory.
Result<std::filesystem::path, TrackedError> ensure_project_worktree(std::string_view name);

// True when the agent's branch a-<id> of the seed holds `file` at its tip,
// whether or not the agent's worktree folder is there: an agent whose folder
// was deleted keeps its stored context on its branch. False for an id that
// fails validate_id_chars, without a finished seed, and when git cannot
// tell (missing, or over the quick time-out).
bool agent_branch_holds(std::string_view id, std::string_view file);

// Whether the store may hold a stored context of the agent: its worktree
// folder holds live_context.md, the tracked root an old flat <id>.md (which
// ensuring the worktree moves in), or the seed a branch a-<id> (a ref store
// that only git can read counts as may). Reads only, without git: a command
// with nothing to act on asks this first, so that it creates no worktree
// and no branch for an agent that never existed. False for an id that fails
// validate_id_chars.
bool agent_context_may_exist(std::string_view id);

// True when `seed` holds HEAD and a main branch: a finished bootstrap.
bool seed_is_complete(const std::filesystem::path& seed);

}  // namespace rook
