// Directory locks: exclusive ones one at a time, shared ones side by side
// while no exclusive one is held, each given up with its object.

#include "platform/dir_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <utility>

#include "support/test_env.h"

namespace rook::test {
namespace {

using platform::DirLock;
using platform::LockShare;

// With no wait a conflicting request is answered at once, so a test can hold a lock and ask for it
// again on the same thread without stalling.
constexpr std::chrono::milliseconds kDirLockNoWait{0};

TEST(DirLock, SharedLocksGoSideBySideAndExclusiveOnesAlone) {
    const struct {
        // Empty means nobody holds the directory when `asked` is tried; the trace below prints
        // that as -1.
        std::optional<LockShare> held;
        LockShare asked;
        bool taken;
    } cases[] = {
        {std::nullopt, LockShare::Exclusive, true},
        {std::nullopt, LockShare::Shared, true},
        {LockShare::Shared, LockShare::Shared, true},
        {LockShare::Shared, LockShare::Exclusive, false},
        {LockShare::Exclusive, LockShare::Shared, false},
        {LockShare::Exclusive, LockShare::Exclusive, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.held ? int(*c.held) : -1) + " " +
                     std::to_string(int(c.asked)));
        // Each case gets a directory of its own, so no lock carries over from the case before.
        TempDir dir;
        std::optional<DirLock> holder;
        if (c.held) {
            holder.emplace(dir.path(), kDirLockNoWait, *c.held);
            ASSERT_TRUE(holder->locked());
        }
        const DirLock asked(dir.path(), kDirLockNoWait, c.asked);
        EXPECT_EQ(asked.locked(), c.taken);
        if (!c.taken) {
            EXPECT_EQ(asked.error(), std::errc::operation_would_block);
            // Asking again once the holder is gone shows that the refusal came from the holder
            // alone, and that the failed `asked`, still alive here, holds nothing.
            holder.reset();
            EXPECT_TRUE(DirLock(dir.path(), kDirLockNoWait, c.asked).locked());
        }
    }
}

// A moved lock stays held until its last owner goes.
TEST(DirLock, AMovedLockIsHeldByItsNewOwner) {
    TempDir dir;
    std::optional<DirLock> first;
    first.emplace(dir.path(), kDirLockNoWait, LockShare::Shared);
    ASSERT_TRUE(first->locked());
    std::optional<DirLock> moved;
    moved.emplace(std::move(*first));
    // Destroying the moved-from object must not release the lock that `moved` now owns.
    first.reset();
    EXPECT_TRUE(moved->locked());
    // No share is named here, and a held shared lock refuses the request, so the default asks for
    // an exclusive one.
    EXPECT_FALSE(DirLock(dir.path(), kDirLockNoWait).locked());
    moved.reset();
    EXPECT_TRUE(DirLock(dir.path(), kDirLockNoWait).locked());
}

TEST(DirLock, AMissingDirectoryIsNoLock) {
    TempDir dir;
    const DirLock lock(dir.path() / "missing", kDirLockNoWait, LockShare::Shared);
    EXPECT_FALSE(lock.locked());
    EXPECT_EQ(lock.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace rook::test
