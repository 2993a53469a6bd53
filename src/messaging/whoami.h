#pragma once
// `whoami`: which active perch belongs to the calling session. It finds the
// perch as the message hooks do (the session id the SessionStart hook
// exported as ROOK_SESSION_ID, else the assistant process above this one).

#include <optional>
#include <string>

namespace rook {

// The id of the calling session's perch, or nothing.
std::optional<std::string> whoami_perch();

}  // namespace rook
