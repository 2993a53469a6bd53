#pragma once
// The bound of a pulse period: a live agent's `--period` and a listener's
// `--pulse-interval`, both in seconds. Above it the inner poll's deadline
// arithmetic would overflow the clock, and no agent needs a pulse that rare.

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/result.h"

namespace rook {

// One week.
inline constexpr std::uint64_t kMaxPeriodSecs = 7 * 24 * 60 * 60;

// Refuses `secs` above kMaxPeriodSecs or below `min_secs`; the error names
// the value as `what` ("--period", "--pulse-interval", "PERIOD"). An absent
// value (the default applies) passes.
Status<> check_period(std::string_view what, std::optional<std::uint64_t> secs,
                      std::uint64_t min_secs);

}  // namespace rook
