/*
 * Derives the pauses between tries and splits the head's hold into a window for starting runs and
 * a floor kept for the last one; the two always add up to the hold.
 */
#include "live/wrapper/line_bounds.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>

#include "common/base/text.h"
#include "live/wrapper/run_limits.h"

namespace rook::wrapper {

std::chrono::milliseconds retry_backoff(std::uint32_t failed_tries) {
    if (const char* v = std::getenv(std::string(RETRY_BACKOFF_TEST_ENV).c_str())) {
        if (auto ms = text::parse_count(v); ms && *ms <= 3'600'000) {
            return std::chrono::milliseconds(*ms);
        }
    }
    constexpr std::size_t n = std::size(kRetryBackoff);
    // Zero failures count as one: 0 and 1 both give 5 s, 3 gives 30 s, 5 or more give 90 s.
    const std::size_t i = std::min<std::size_t>(failed_tries == 0 ? 0 : failed_tries - 1, n - 1);
    return kRetryBackoff[i];
}

std::chrono::milliseconds max_head_hold() {
    if (const char* v = std::getenv(std::string(HEAD_HOLD_TEST_ENV).c_str())) {
        if (auto secs = text::parse_count(v); secs && *secs >= 1 && *secs <= 86'400) {
            return std::chrono::seconds(*secs);
        }
    }
    return kMaxHeadHold;
}

std::chrono::milliseconds head_run_floor() {
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(assistant_run_limit());
    // Half the hold caps the floor, so even a 1 s hold leaves a window of at least 500 ms.
    return std::min({std::chrono::duration_cast<std::chrono::milliseconds>(kHeadRunFloor), limit,
                     max_head_hold() / 2});
}

std::chrono::milliseconds head_try_window() { return max_head_hold() - head_run_floor(); }

}  // namespace rook::wrapper
