/*
 * Runs the built program with --version and checks exit code and version.
 */
#include <gtest/gtest.h>

#include "support/test_env.h"

namespace rook::test {

TEST(Skeleton, BinaryPrintsVersion) {
    auto r = run_rook({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("1.10.24"), std::string::npos);
}

}  // namespace rook::test
