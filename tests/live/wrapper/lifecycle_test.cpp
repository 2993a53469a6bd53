#include "live/wrapper/lifecycle.h"

#include <chrono>

#include <gtest/gtest.h>

namespace rook::wrapper {
namespace {

using namespace std::chrono;

std::int64_t unix_now() {
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

TEST(SessionAge, EpochConversions) {
    // A round trip loses at most two seconds.
    Instant now = steady_clock::now();
    EXPECT_LE(std::abs(instant_to_epoch(now) - unix_now()), 1);
    Instant back = epoch_to_instant(instant_to_epoch(now - seconds(600)));
    EXPECT_LE(std::abs(duration_cast<seconds>(now - seconds(600) - back).count()), 2);
    // A future epoch gives the current instant.
    EXPECT_LE(duration_cast<seconds>(steady_clock::now() - epoch_to_instant(9'999'999'999)).count(),
              1);
}

TEST(SessionAge, OldEpochIsOldEvenOnAMachineUpForLess) {
    // Two days ago: further back than the monotonic clock's own start on a
    // freshly booted machine, and still older than the refresh age.
    Instant two_days = epoch_to_instant(unix_now() - 2 * 86400);
    EXPECT_GE(duration_cast<seconds>(steady_clock::now() - two_days).count(), 2 * 86400 - 2);
    EXPECT_TRUE(refresh_due(two_days));
    EXPECT_FALSE(refresh_due(epoch_to_instant(unix_now() - 86000)));
    EXPECT_FALSE(refresh_due(steady_clock::now()));
}

}  // namespace
}  // namespace rook::wrapper
