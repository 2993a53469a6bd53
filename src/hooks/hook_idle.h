#pragma once
// `hook-idle`, the host's idle notification: for a live Self whose Psyche is
// up it leaves the zero-byte `.more-done` sentinel in the Self's perch, the
// Self's permission for the psyche wrapper to fire a timed echo commune once
// the sentinel is old enough.

#include <filesystem>
#include <string_view>

namespace rook {

// The sentinel file of a perch: <rookery>/<id>/.more-done.
std::filesystem::path more_done_path(std::string_view perch_id);

// The sentinel step for a perch id: writes the sentinel when
// ROOK_ECHO_COMMUNE is unset or empty, the perch's record reads as a live
// perch with a session id, and "<id>-psyche" has a `ready` file. An existing
// empty sentinel is left untouched (so its age runs on); one with content is
// emptied in place. Something else of that name (a link, a FIFO, a socket, a
// device) is replaced by a fresh sentinel, never opened or waited on; a
// directory is left as it is, with a warning on standard error, the step's
// only output. Never fails.
void maybe_create_more_done_sentinel(std::string_view perch_id);

}  // namespace rook
