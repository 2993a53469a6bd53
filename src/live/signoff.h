#pragma once
// `live signoff` (and the deprecated top-level `signoff` and `stash`): a
// graceful end of a live agent. When the agent has a Psyche whose perch is
// up, the Psyche gets the init_signoff envelope (with an optional final
// commune), the Self's commune cursor moves and the signoff is recorded in
// the Self's tracked sessions log and agent info. In every case the Self's
// listener is then ended and the Self's perch soft-stopped.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// The whole signoff of `self_id`. Refuses only an id that is not a valid
// agent id (nothing done); every other path ends with the Self's perch
// soft-stopped. A message that cannot reach the Psyche draws a warning that
// names the Psyche and `live amend-signoff`.
Status<> signoff_result(std::string_view self_id, bool has_psyche,
                        const std::optional<std::string>& message);

// The signoff row of the Self's sessions log (keyed by the session uuid in
// the Psyche's wrapper-state.json) and the tracked agent info update with
// the current repository's names and branch. Problems are warnings only.
void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id);

// The HAS_PSYCHE word: yes/true/1 or no/false/0 in any letter case; absent,
// whether the Psyche's perch record exists. Other text gives nothing.
std::optional<bool> parse_has_psyche(const std::optional<std::string>& word,
                                     std::string_view self_id);

}  // namespace rook
