#pragma once
// The wrapper's life beyond one loop iteration: the daily refresh of its
// assistant session and the handoff to a newer executable. (The conversion
// of instants to UNIX seconds is declared with the state.)

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "live/wrapper/state.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace rook::wrapper {

// How long the loop waits after a handoff that could not start its
// successor before it polls again.
inline constexpr std::chrono::seconds HANDOFF_RETRY_PAUSE{5};

// After a handoff whose successor did not take over, the same unchanged file
// is tried again only after a back-off: HANDOFF_BACKOFF_FIRST, doubled with
// each further failure up to HANDOFF_BACKOFF_MAX. ROOK_TEST_HANDOFF_BACKOFF_SECS
// sets the first one (tests only).
inline constexpr std::chrono::seconds HANDOFF_BACKOFF_FIRST{60};
inline constexpr std::chrono::seconds HANDOFF_BACKOFF_MAX{1800};
std::chrono::seconds handoff_backoff_first();

// How long the old wrapper waits for its successor to confirm that it took
// over; a successor silent for that long is ended.
inline constexpr std::chrono::seconds HANDOFF_CONFIRM_WAIT{60};

// Whether a handoff to `target` may be tried now: no failed handoff holds it
// back, the file changed since, or the back-off has run out.
bool handoff_allowed(const WrapperState& state, const std::filesystem::path& target);

// The successor's side: tells the old wrapper (through the descriptor that
// HANDOFF_CONFIRM_FD_ENV names) that it took over. Nothing when the variable
// is not set.
void confirm_takeover();

// The lock a psyche wrapper holds for its whole life, in its Psyche's perch
// directory: one wrapper per Self, however it was started. The kernel drops
// it when the wrapper ends, killed or not; its children do not hold it.
inline constexpr std::string_view WRAPPER_LOCK_NAME = ".wrapper.lock";

// Takes the wrapper lock of `self_id`, waiting at most `wait` (a handoff's
// successor waits for its predecessor to exit). The error, the text to
// show, names the wrapper that holds it.
Result<platform::FileLock> take_wrapper_lock(std::string_view self_id,
                                             std::chrono::milliseconds wait);

// Whether a session started at `fresh` is strictly older than
// DAILY_REFRESH_SECS.
bool refresh_due(Instant fresh);

// The daily refresh: a fresh session (init_session), then its boot
// bookkeeping (seal, "boot" row, tracked info).
void refresh_session(WrapperState& state);

// Writes the handoff state, starts `target` detached (own session, null
// streams) as `_psyche-wrapper SELF PERIOD GEN NAME` with
// TYX_WRAPPER_HANDOFF=1 over this environment, and waits, without polling,
// until the successor confirms that it took over; then points the wrapper
// pid file and the Psyche's record at it. Gives the successor's pid, or the
// error when it could not be started, exited first or stayed silent (it is
// then ended). Does not end the process.
Result<std::uint32_t> start_successor(const WrapperState& state,
                                      const std::filesystem::path& target);

// start_successor, then "HANDOFF wrapper: new pid=P, exiting" and the end of
// this process with exit code 0, without the cleanup. Returns only when the
// successor did not take over; the handoff state is then published again
// and the target held back (handoff_allowed).
void perform_wrapper_handoff(WrapperState& state, const std::filesystem::path& target);

}  // namespace rook::wrapper
