#pragma once
// The wrapper's save of the Psyche's context after a run: what the run
// changed in the Self's worktree is committed, and the log says what
// became of it.

#include <string_view>

#include "live/wrapper/state.h"

namespace rook::wrapper {

// Commits the Self's changed context files (commit_context_changes) and
// logs "auto-commit: committed {files} in agents/{self} after {run}", or
// why no commit was made: nothing changed, or the store's error.
void auto_commit_context(const WrapperState& state, std::string_view run);

}  // namespace rook::wrapper
