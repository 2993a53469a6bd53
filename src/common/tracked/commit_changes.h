#pragma once
// The context save after a run of the Psyche: whatever the run changed in
// the agent's worktree (its live_context.md, notes it keeps there) is
// committed, so the store never holds work that no commit has.

#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.h"
#include "platform/result.h"

namespace rook {

// What commit_context_changes committed: the files, in git's order (none
// when nothing had changed), and whether the sessions log, which it leaves
// to its seal, differs from HEAD.
struct ContextCommit {
    std::vector<std::string> files;
    bool sessions_log_waits = false;
};

// Under the worktree's lock (the one every writer of an agent's context
// takes), commits every file of the agent's worktree that is new, changed
// or removed since HEAD, sessions.log aside (its seal commits it), with the
// subject "context-save: {id} live_context — {body}".
Result<ContextCommit, TrackedError> commit_context_changes(std::string_view agent_id,
                                                           std::string_view body);

// The files of a NUL-separated listing (`git ls-files -z` of the modified,
// removed and new files), each once in first-seen order, sessions.log left
// out.
std::vector<std::string> changed_context_files(std::string_view listing);

}  // namespace rook
