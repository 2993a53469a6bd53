/*
 * Checks an optional period in seconds against the caller's minimum and then the fixed maximum,
 * both bounds themselves accepted; with a minimum of 1, a period of 0 is refused.
 */
#include "common/records/period.h"

#include <string>

namespace rook {

Status<> check_period(std::string_view what, std::optional<std::uint64_t> secs,
                      std::uint64_t min_secs) {
    if (!secs) return ok_status();
    if (*secs < min_secs) {
        return err(std::string(what) + " must be at least " + std::to_string(min_secs) +
                   (min_secs == 1 ? " second" : " seconds"));
    }
    if (*secs > kMaxPeriodSecs) {
        return err(std::string(what) + " must be at most " + std::to_string(kMaxPeriodSecs) +
                   " seconds (one week)");
    }
    return ok_status();
}

}  // namespace rook
