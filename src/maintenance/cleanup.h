#pragma once
// `cleanup-session`: clears what one assistant session left in the rookery.
// It drops the session cache, then for every perch whose record names the
// session: ends the perch's own process (only when that process is this
// program serving the perch), and soft-stops the perch, or removes a working
// perch's directory. Psyche perches are never touched; a link in the rookery
// is no perch.

#include <optional>
#include <string>

namespace rook {

// The session is `session_id`, else ROOK_SESSION_ID; an empty one counts as
// none, and with none only the session cache goes. One line per cleaned
// perch on standard error (cyan on a terminal only), or one line that says
// why no perch was cleaned; 0, or 1 when a perch could not be cleaned.
int cleanup_session(const std::optional<std::string>& session_id);

}  // namespace rook
