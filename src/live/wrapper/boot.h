#pragma once
// The sessions-log bookkeeping of a fresh Psyche session that the wrapper
// started itself (the daily refresh, a recovery): seal the old log with the
// status generation (1 when none), then the "boot" row of the new session
// and the tracked agent info's boot bump, committed at once. Every failure
// is ignored.

#include <string_view>

namespace rook::wrapper {

void emit_inwrapper_boot(std::string_view self_id, std::string_view session_uuid);

}  // namespace rook::wrapper
