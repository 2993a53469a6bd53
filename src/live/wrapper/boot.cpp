/*
 * Seals and rotates the old sessions log before appending the boot row, so that the new session's
 * row does not end up among the old session's entries.
 */
#include "live/wrapper/boot.h"

#include "common/tracked/info.h"
#include "common/tracked/sessions.h"
#include "live/context/status.h"

namespace rook::wrapper {

void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid) {
    const auto status = read_psyche_status(self_id);
    const std::uint32_t gen = status ? status->generation : 1;
    (void)seal_and_rotate(self_id, gen);
    (void)append_session_entry(self_id, session_uuid, "boot");
    (void)bump_tracked_agent_info_for_boot(self_id);
}

}  // namespace rook::wrapper
