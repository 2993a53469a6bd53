#pragma once
// The wrapper's main loop: one inner `poll … --once` per iteration for the
// Psyche's perch, each message classified (init_signoff, FIRE_ECHO_COMMUNE_NOW,
// file drop, ordinary) and acted on, around it the orphan rule, the echo
// cadence, the executable handoff, the ready check and the daily refresh.
// `run`, `poll_psyche` and `cleanup` are declared with the state.

#include <string_view>

#include "live/wrapper/state.h"

namespace rook::wrapper {

// Whether the trimmed poll output is empty.
bool is_empty_poll(std::string_view output);

// The handler of `_psyche-wrapper`: checks the Self id and the period,
// builds the state and runs it. Gives the process exit code.
int run_psyche_wrapper(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                       std::string_view session_name);

}  // namespace rook::wrapper
