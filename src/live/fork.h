#pragma once
// Forking a live agent: the stored context of an existing agent copied into
// the tracked worktree of a new id, recorded and committed there; the
// `live fork` handler then launches the new id.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// Checks both ids, refuses a new id that already has a perch record or a
// stored context, copies live_context.md (required) and memformat.xml
// (optional), bumps the new agent's tracked info and commits the copies.
// A refusal is a text whose first token is an upper-case code and a colon:
// INVALID_SRC:, INVALID_NEW_ID:, INVALID_FORK:, COLLISION:, NO_CONTEXT:,
// COPY_FAILED:. Warnings (memory-format copy, commit) go to standard error.
Status<> fork_files_only(std::string_view src, std::string_view new_id);

// The refusals of fork_files_only that need nothing written: the ids, a new
// id that is taken, a source that never stored a context (NO_CONTEXT:).
Status<> fork_refusal(std::string_view src, std::string_view new_id);

}  // namespace rook
