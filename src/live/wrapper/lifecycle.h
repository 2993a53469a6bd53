#pragma once
// The wrapper's life beyond one loop iteration: the daily refresh of its
// assistant session and the handoff to a newer executable. (The conversion
// of instants to UNIX seconds is declared with the state.)

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "live/wrapper/state.h"
#include "platform/result.h"

namespace rook::wrapper {

// How long the loop waits after a handoff that could not start its
// successor before it polls again.
inline constexpr std::chrono::seconds HANDOFF_RETRY_PAUSE{5};

// Whether a session started at `fresh` is strictly older than
// DAILY_REFRESH_SECS.
bool refresh_due(Instant fresh);

// The daily refresh: a fresh session (init_session), then its boot
// bookkeeping (seal, "boot" row, tracked info).
void refresh_session(WrapperState& state);

// Writes the handoff state, starts `target` detached (own session, null
// streams) as `_psyche-wrapper SELF PERIOD GEN NAME` with
// TYX_WRAPPER_HANDOFF=1 over this environment, and points the wrapper pid
// file and the Psyche's record at the successor. Gives the successor's pid,
// or the error when it could not be started. Does not end the process.
Result<std::uint32_t> start_successor(const WrapperState& state,
                                      const std::filesystem::path& target);

// start_successor, then "HANDOFF wrapper: new pid=P, exiting" and the end of
// this process with exit code 0, without the cleanup. Returns only when the
// successor could not be started.
void perform_wrapper_handoff(const WrapperState& state, const std::filesystem::path& target);

}  // namespace rook::wrapper
