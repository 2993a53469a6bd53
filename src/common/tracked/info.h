#pragma once
// The tracked agent record (<tracked root>/agents/<id>/info.json) kept
// current after the events of an agent's life, and read back for the doctor.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/tracked/error.h"
#include "platform/result.h"

namespace rook {

// Updates the record for `trigger` and rewrites it only when some value
// changed; true when it rewrote the file. "boot" and "migrate" set
// last_started; every trigger updates agent_id, last_machine_name and
// machine_history; "commune", "signoff" and "migrate" with at least one name
// also set last_project_name (the first name) and record every name, with
// `branch`, in project_history. The file is updated as a generic JSON object:
// keys keep their order, unknown keys survive, new keys go last. A missing
// file (or one that is not UTF-8 JSON) becomes a fresh record; a file that
// cannot be read, or holds JSON other than an object, is left alone (false).
// Prints nothing.
bool bump_tracked_agent_info(std::string_view agent_id, std::string_view trigger,
                             const std::vector<std::string>& names,
                             const std::optional<std::string>& branch);

// The same with the repository names of the current directory and the
// branch checked out there (empty when the directory is unknown).
bool bump_tracked_agent_info_here(std::string_view agent_id, std::string_view trigger);

// The update of a start ("boot"), committed at once: under the lock of the
// agent's worktree (the one its other writers take) the record is updated
// and, when that rewrote it, committed alone as "info: {id} boot", so that
// a start leaves no change behind in the worktree, whatever its first run
// does. An error only when a rewritten record could not be committed in a
// worktree that exists.
Status<TrackedError> bump_tracked_agent_info_for_boot(std::string_view agent_id);

struct TrackedAgentSummary {
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    bool operator==(const TrackedAgentSummary&) const = default;
};

// From the tracked record when it reads as a typed TrackedAgentInfo; else
// from the perch record (its "started" text, this machine's name, the first
// project_history element); else nothing. Reads only; ids that fail the
// store's id rule give nothing.
std::optional<TrackedAgentSummary> read_tracked_agent_info_or_fallback(std::string_view agent_id);

}  // namespace rook
