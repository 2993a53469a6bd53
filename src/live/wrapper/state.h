#pragma once
// The state of one psyche wrapper process (`_psyche-wrapper`): which Self and
// Psyche it serves, the Psyche's headless assistant session, the pulse
// period, the loop counters and where it logs. One per process, owned by the
// loop; every wrapper operation works on it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/process/handoff.h"
#include "live/wrapper/log.h"
#include "platform/file_io.h"
#include "live/wrapper/pending.h"

namespace rook::wrapper {

using Instant = std::chrono::steady_clock::time_point;

// Inner polls in a row with empty output after which the loop ends.
inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
// The inner poll's exit code when it left a pending executable handoff to
// the wrapper, and the variable set to "1" on the inner poll.
using rook::HANDOFF_DEFER_EXIT_CODE;
using rook::UNDER_WRAPPER_ENV;
// A session strictly older than this is renewed by the daily refresh.
inline constexpr std::int64_t DAILY_REFRESH_SECS = 86'400;

struct WrapperState {
    std::string self_id;
    std::string psyche_id;     // self_id + "-psyche"
    std::string session_uuid;  // empty until init_session or a handoff sets it
    std::uint64_t period = 0;  // seconds of quiet before the inner poll reports a pulse
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;          // the program's own executable
    std::string cli_binary = "claude";  // "qcz" after a second-tier recovery
    Instant last_fresh_launch{};
    std::optional<std::uint64_t> next_pulse_override;  // one inner poll only
    bool hydrated_from_handoff = false;
    // When this generation started, UNIX seconds: the start time `live
    // start` recorded for it, else (a cold start without one) the
    // construction time; 0 when not known.
    std::int64_t generation_started = 0;

    // A handoff whose successor did not take over: that file is not tried
    // again before `not_before` unless it changes; meanwhile the wrapper
    // serves as itself.
    struct HandoffHold {
        std::filesystem::path target;
        std::optional<platform::FileIdentity> identity;
        Instant not_before{};
        std::chrono::seconds backoff{0};
    };
    std::optional<HandoffHold> handoff_hold;
    // Messages not yet answered (stored in the perch).
    Backlog backlog;
    // While runs are made for the backlog's head: when its hold time is up.
    // No run (fresh start, resumed run, recovery) lasts past it.
    std::optional<Instant> head_deadline;

    // Construction from the command line's four values (takes a handed-over
    // session when TYX_WRAPPER_HANDOFF is "1").
    static WrapperState create(std::string self_id, std::uint64_t period, std::uint32_t gen,
                               std::string session_name);

    // One log line; failures are ignored.
    void log(std::string_view message) const { wrapper_log_line(log_path, message); }
};

// Tests only: a pause of this many milliseconds (logged as "test pause
// <what>") at a moment a killed wrapper must survive: after the inner poll
// delivered a message, and after a run answered, before its routing.
inline constexpr std::string_view PAUSE_AFTER_POLL_TEST_ENV = "ROOK_TEST_PAUSE_AFTER_POLL_MS";
inline constexpr std::string_view PAUSE_AFTER_ANSWER_TEST_ENV = "ROOK_TEST_PAUSE_AFTER_ANSWER_MS";
void test_pause(const WrapperState& state, std::string_view env_name, std::string_view what);

// Runs the loop until it ends, then the cleanup.
void run(WrapperState& state);
// The inner poll: nothing when the child could not be started, else its exit
// code and standard output.
std::optional<std::pair<int, std::string>> poll_psyche(WrapperState& state);
void cleanup(WrapperState& state);

// UNIX seconds of a monotonic instant, and back (a future epoch gives now).
std::int64_t instant_to_epoch(Instant instant);
Instant epoch_to_instant(std::int64_t epoch);

}  // namespace rook::wrapper
