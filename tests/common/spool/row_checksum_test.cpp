#include "common/spool/row_checksum.h"

#include <gtest/gtest.h>

namespace rook {
namespace {

// The checksums stored in every spool stay what the program has always
// written for a row (computed apart from the program's code), and any one
// changed value changes the sum.
TEST(RowChecksum, StaysWhatSpoolsHoldAndCoversEveryValue) {
    EXPECT_EQ(row_checksum(1, "alice", "hello", 1718092800, 0, 0), int64_t{5806104647404051856});
    const int64_t sum = row_checksum(1, "alice", "hello", 1718092800, 0, 0);
    EXPECT_NE(row_checksum(2, "alice", "hello", 1718092800, 0, 0), sum);
    EXPECT_NE(row_checksum(1, "alicf", "hello", 1718092800, 0, 0), sum);
    EXPECT_NE(row_checksum(1, "alice", "hellp", 1718092800, 0, 0), sum);
    EXPECT_NE(row_checksum(1, "alice", "hello", 1718092801, 0, 0), sum);
    EXPECT_NE(row_checksum(1, "alice", "hello", 1718092800, 60, 0), sum);
    EXPECT_NE(row_checksum(1, "alice", "hello", 1718092800, 0, 1), sum);
    EXPECT_NE(row_checksum(1, "alic", "ehello", 1718092800, 0, 0), sum);
}

}  // namespace
}  // namespace rook
