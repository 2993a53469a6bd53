/*
 * Checks that an optional number of seconds is held between a minimum chosen by the caller and a
 * fixed maximum of one week, with the exact text of each refusal.
 */
#include "common/records/period.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace rook {
namespace {

TEST(CheckPeriod, BoundsBothEnds) {
    const std::string over = "PERIOD must be at most 604800 seconds (one week)";
    const struct {
        // A missing value is accepted even with a minimum of 1; the bounds apply only to a value
        // that was given.
        std::optional<std::uint64_t> secs;
        std::uint64_t min;
        std::string error;  // empty: accepted
    } cases[] = {
        {std::nullopt, 1, ""},
        {0, 0, ""},
        {0, 1, "PERIOD must be at least 1 second"},
        {1, 1, ""},
        {604800, 1, ""},
        {604801, 1, over},
        {604801, 0, over},
        {9'300'000'000ULL, 1, over},
        {UINT64_MAX, 1, over},
    };
    for (const auto& c : cases) {
        auto checked = check_period("PERIOD", c.secs, c.min);
        EXPECT_EQ(checked.ok(), c.error.empty()) << c.secs.value_or(0);
        if (!checked) {
            EXPECT_EQ(checked.error(), c.error);
        }
    }
}

}  // namespace
}  // namespace rook
