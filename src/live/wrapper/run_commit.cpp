/*
 * Turns the three results of commit_context_changes (an error, success with no files, success with
 * files) into one log line each. Nothing is returned, so a caller learns of a failed commit only
 * through the log and carries on as after a good one.
 */
#include "live/wrapper/run_commit.h"

#include <string>

#include "common/base/join.h"
#include "common/tracked/commit_changes.h"

namespace rook::wrapper {

void auto_commit_context(const WrapperState& state, std::string_view run) {
    const std::string where = "agents/" + state.self_id;
    const std::string after = " after " + std::string(run);
    auto saved = commit_context_changes(state.self_id, run);
    if (!saved) {
        state.log("auto-commit: no commit" + after + ": " + saved.error().display());
    } else if (saved.value().files.empty()) {
        state.log("auto-commit: no commit" + after + ": nothing changed in " + where +
                  (saved.value().sessions_log_waits
                       ? " but sessions.log, whose rows wait for its seal at the next fresh session"
                       : ""));
    } else {
        state.log("auto-commit: committed " + join(saved.value().files, ", ") + " in " + where +
                  after);
    }
}

}  // namespace rook::wrapper
