#pragma once
// `live commune`: a communal update from a Self to its Psyche. The body is
// wrapped in the commune envelope and handed to the Psyche: through the send
// path when the Psyche is up, straight into its spool when its perch exists
// but is down. Only once the envelope is stored somewhere does the Self's
// commune cursor move and the project's agent-id file record the Self.

#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

struct CommuneOutcome {
    std::string psyche_id;        // the Psyche that was addressed
    bool delivered_live = false;  // sent through the send path (the Psyche was up)
    bool pushed = false;          // a listener took it; otherwise it waits in the spool
};

// "empty commune body"
inline constexpr std::string_view kEmptyCommuneBody = "empty commune body";

// The commune of `self_id` with `body` (trimmed of white space at both
// ends). Refusals, with nothing written: an invalid id, an empty body,
// "NO_PERCH:<psyche> has no perch (start a live session first)" when the
// Psyche has no record, and an envelope that could be neither pushed nor
// spooled.
Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body);

}  // namespace rook
