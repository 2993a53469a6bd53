#pragma once
// `poll`: the receiving end of a perch. It binds the perch's listener,
// prints every pushed frame and every waiting spool row as an EVENT line,
// and, for a live Self, fires due reminders and announces drop files.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tcp.h"

namespace rook {

namespace cli {
struct Poll;
}

// The line a pulse-mode poll prints after a quiet interval.
inline constexpr std::string_view PULSE_TRIGGER = "PULSE_TRIGGER";

// Arguments that start a listener for the same perch again: "poll", id,
// "listen", then "--psyche" (psyche wins) or "--live" or nothing.
std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche);

// The earlier of now + base_ms and the next reminder time (UNIX seconds,
// floored at now); the base wins a tie.
platform::Clock::time_point compute_loop_deadline(uint64_t base_ms,
                                                  std::optional<int64_t> next_reminder);

// True when ROOK_HANDOFF_CHILD is present in the environment.
bool is_handoff_child();

// The whole command; the return value is the exit code.
int run_poll(const cli::Poll& args);

}  // namespace rook
