#pragma once
// How the first run of a psyche wrapper's session went, kept so that the
// launch that started the wrapper can say when it failed. The file
// `first-run` in the Psyche's perch holds the session id, a blank and "ok"
// or "failed"; each fresh wrapper start replaces it.

#include <optional>
#include <string_view>

namespace rook {

// Replaces the record (atomically); failures are ignored.
void record_first_run(std::string_view psyche_id, std::string_view session_uuid, bool ok);

// The outcome recorded for `session_uuid`: true (ok) or false (failed);
// nothing while there is none, or the record names another session.
std::optional<bool> first_run_outcome(std::string_view psyche_id, std::string_view session_uuid);

}  // namespace rook
