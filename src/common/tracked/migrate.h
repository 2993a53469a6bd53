#pragma once
// Migration of the old flat layout (<id>.log, <id>.md, <id>-memformat.xml
// directly in the tracked root) into the agents' worktrees, one commit per
// agent, with a synthesized tracked info.json.

#include <cstddef>
#include <string_view>

#include "platform/result.h"
#include "common/tracked/error.h"

namespace rook {

// Moves the flat files found in the tracked root into agents/<id> as
// daemon.log, live_context.md and memformat.xml and commits them per agent
// (subjects end in " (orphan recovery)" when `orphan_recovery` is set).
// Returns the number of agents committed; Io only when the tracked root
// cannot be listed. A file already present at the destination is never
// replaced: the flat file is kept beside it under a ".legacy" name, with a
// warning. Re-entrant calls on the same thread return 0 at once.
Result<std::size_t, TrackedError> migrate_legacy(bool orphan_recovery);

// Writes agents/<id>/info.json from the agent's perch record when the
// worktree has none. True when it wrote the file.
bool synthesize_tracked_info(std::string_view id);

}  // namespace rook
