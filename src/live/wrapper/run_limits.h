#pragma once
// Bounds on every assistant run the wrapper and the echo commune start. A
// run has a time limit (a hung run would hold the Psyche for ever), and the
// host's own retries of a failing model request are kept short: the
// wrapper retries a failed message on its own back-off, during which control
// messages still get through.

#include <chrono>
#include <string_view>

#include "platform/process_group.h"

namespace rook::wrapper {

// How long one run may take unless ROOK_ASSISTANT_RUN_LIMIT_SECS (whole
// seconds, at least 1) says otherwise: enough for a long real answer.
inline constexpr std::chrono::seconds kAssistantRunLimit{1800};
inline constexpr std::string_view RUN_LIMIT_ENV = "ROOK_ASSISTANT_RUN_LIMIT_SECS";

// The host's retry count for a run, set only when the environment does not
// already set CLAUDE_CODE_MAX_RETRIES (with the default the host spends about
// three minutes retrying a persistent failure before it gives up).
inline constexpr std::string_view HOST_MAX_RETRIES_ENV = "CLAUDE_CODE_MAX_RETRIES";
inline constexpr std::string_view kHostMaxRetries = "2";

std::chrono::seconds assistant_run_limit();

// Adds the time limit and the host retry bound to a run's spec.
void bound_assistant_run(platform::GroupSpawnSpec& spec);

}  // namespace rook::wrapper
