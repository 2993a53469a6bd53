/*
 * Exercises the agent registry, a SQLite file named `.registry` in the rookery directory, through
 * its register, look up, remove and restore calls. Each test builds its own rows and reads them
 * back through the same calls. Where those calls cannot make a state or prove it, a missing table
 * or a pid out of range, the test opens the file with plain SQLite and closes that handle before
 * it looks up again.
 */
#include "common/transport/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "common/home/paths.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class Registry : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }
};

TEST_F(Registry, LookupOfAnUnknownIdCreatesAnEmptyTable) {
    EXPECT_EQ(registry_address("nobody", rookery()), std::nullopt);
    EXPECT_EQ(registry_pid("nobody", rookery()), std::nullopt);
    EXPECT_TRUE(fs::exists(rookery() / ".registry"));
    // Removing an id that has no row still reports success.
    EXPECT_TRUE(unregister_agent("nobody", rookery()));
}

// The lookup every send makes opens an existing registry as it is: it must
// still leave the WAL files for the next connection (a close that deletes
// them makes the next open create them again), and a registry file without
// its table must still get one.
TEST_F(Registry, LookupKeepsTheWalFilesAndCreatesAMissingTable) {
    ASSERT_TRUE(register_agent("bob", "127.0.0.1:1000", rookery()));
    ASSERT_TRUE(fs::exists(rookery() / ".registry-wal"));
    EXPECT_EQ(registry_address("bob", rookery()), "127.0.0.1:1000");
    EXPECT_TRUE(fs::exists(rookery() / ".registry-wal"));
    EXPECT_TRUE(fs::exists(rookery() / ".registry-shm"));

    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((rookery() / ".registry").c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "DROP TABLE agents", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(h);
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);
    // The empty lookup alone could also come from a failed query. Preparing this count fails
    // unless the table exists again, and a count of 0 shows it came back without the old row.
    ASSERT_EQ(sqlite3_open((rookery() / ".registry").c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h, "SELECT count(*) FROM agents", -1, &st, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(st, 0), 0);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

TEST_F(Registry, LaterRegistrationReplacesAndIdsAreCaseSensitive) {
    ASSERT_TRUE(register_agent("bob", "127.0.0.1:1000", rookery()));
    ASSERT_TRUE(register_agent("bob", "127.0.0.1:2000", rookery()));
    ASSERT_TRUE(register_agent("Bob", "127.0.0.1:3000", rookery()));
    EXPECT_EQ(registry_address("bob", rookery()), "127.0.0.1:2000");
    EXPECT_EQ(registry_address("Bob", rookery()), "127.0.0.1:3000");
    // The caller passes no pid: registration stores that of the calling process.
    EXPECT_EQ(registry_pid("bob", rookery()), static_cast<uint32_t>(::getpid()));
    auto row = registry_row("bob", rookery());
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->started.empty());
}

TEST_F(Registry, ConditionalRemovalSparesANewerRegistration) {
    ASSERT_TRUE(register_agent("bob", "127.0.0.1:2000", rookery()));
    // True here does not mean a row went away: the row holds port 2000, the call names port 1000,
    // so nothing is deleted and the call still succeeds.
    ASSERT_TRUE(unregister_agent_at("bob", "127.0.0.1:1000", rookery()));
    EXPECT_EQ(registry_address("bob", rookery()), "127.0.0.1:2000");
    ASSERT_TRUE(unregister_agent_at("bob", "127.0.0.1:2000", rookery()));
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);

    // Pid 42 marks the restored row, since a registration would have stored this process's own
    // pid.
    RegistryRow old{"bob", "127.0.0.1:1000", 42, "then"};
    ASSERT_TRUE(register_agent("bob", "127.0.0.1:3000", rookery()));
    ASSERT_TRUE(restore_agent_row(old, rookery()));  // a row exists: nothing changes
    EXPECT_EQ(registry_address("bob", rookery()), "127.0.0.1:3000");
    ASSERT_TRUE(unregister_agent("bob", rookery()));
    ASSERT_TRUE(restore_agent_row(old, rookery()));
    EXPECT_EQ(registry_pid("bob", rookery()), 42u);
}

// A pid must fit uint32_t. Cast without a check, -1 would read as 4294967295 and 4294967296 as 0.
TEST_F(Registry, OutOfRangePidsReadAsNone) {
    ASSERT_TRUE(register_agent("neg", "127.0.0.1:1", rookery()));
    ASSERT_TRUE(register_agent("big", "127.0.0.1:2", rookery()));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((rookery() / ".registry").c_str(), &h), SQLITE_OK);
    sqlite3_exec(h,
                 "UPDATE agents SET pid = -1 WHERE id = 'neg'; UPDATE agents SET pid = "
                 "4294967296 WHERE id = 'big'",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(registry_pid("neg", rookery()), std::nullopt);
    EXPECT_EQ(registry_pid("big", rookery()), std::nullopt);
    // A bad pid hides only the pid; the address in the same row still reads.
    EXPECT_EQ(registry_address("neg", rookery()), "127.0.0.1:1");
}

}  // namespace
}  // namespace rook::test
