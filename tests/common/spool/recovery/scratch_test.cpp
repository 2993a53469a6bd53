// The scratch folders of a spool's repair: made under a shared lock on
// their folder, removed by their owner, and a left one told from one in
// use by that lock alone, never by its name or age.

#include "common/spool/recovery/scratch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_env.h"

namespace rook::test {
namespace {

TEST(RepairScratchName, OnlyTheNamesARepairGives) {
    const struct {
        const char* name;
        bool scratch;
    } cases[] = {
        {".recover-a1B2c3", true},   {".recover-", false},       {".recover-a1B2c", false},
        {".recover-a1B2c34", false}, {".recover-a1B2c.", false}, {"recover-a1B2c3", false},
        {".Recover-a1B2c3", false},  {"spool.db", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_repair_scratch_name(c.name), c.scratch) << c.name;
}

class RepairScratchTest : public ::testing::Test {
  public:
    fs::path folder() const { return dir_.path(); }
    // The entries of the folder, by name.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(folder())) {
            out.push_back(entry.path().filename().string());
        }
        return out;
    }

  private:
    TempDir dir_;
};

// A repair's folder is its own while it lives and gone with it. A folder a
// killed repair left is found, and removed, only while no repair holds the
// folder's lock; a link and a file that bear such a name are never taken
// for one (a link's target stays whole).
TEST_F(RepairScratchTest, ALeftFolderIsRemovedOnlyWhileNoRepairRuns) {
    fs::create_directory(folder() / ".recover-Left01");
    write_file(folder() / ".recover-Left01" / "copy.db", "copy");
    TempDir elsewhere;
    write_file(elsewhere.path() / "kept", "kept");
    fs::create_directory_symlink(elsewhere.path(), folder() / ".recover-Link01");
    write_file(folder() / ".recover-File01", "a file");

    fs::path owned;
    {
        auto running = RepairScratch::make(folder());
        ASSERT_TRUE(running.ok()) << running.error();
        owned = running.value().path();
        EXPECT_EQ(owned.parent_path(), folder());
        EXPECT_TRUE(is_repair_scratch_name(owned.filename().string()));
        EXPECT_EQ((fs::status(owned).permissions() & fs::perms::all), fs::perms::owner_all);
        for (const bool remove : {false, true}) {
            const LeftScratch left = left_repair_scratch(folder(), names(), remove);
            EXPECT_TRUE(left.found.empty());
            EXPECT_TRUE(left.removed.empty());
            EXPECT_EQ(left.error, "");
        }
        EXPECT_TRUE(fs::exists(owned));
        EXPECT_TRUE(fs::exists(folder() / ".recover-Left01" / "copy.db"));
        // Repairs side by side share the lock.
        auto second = RepairScratch::make(folder());
        ASSERT_TRUE(second.ok()) << second.error();
        EXPECT_NE(second.value().path(), owned);
    }
    EXPECT_FALSE(fs::exists(owned));

    const LeftScratch named = left_repair_scratch(folder(), names(), false);
    EXPECT_EQ(named.found, std::vector<fs::path>{folder() / ".recover-Left01"});
    EXPECT_TRUE(named.removed.empty());
    EXPECT_TRUE(fs::exists(folder() / ".recover-Left01"));

    const LeftScratch removed = left_repair_scratch(folder(), names(), true);
    EXPECT_EQ(removed.found, std::vector<fs::path>{folder() / ".recover-Left01"});
    EXPECT_EQ(removed.removed, removed.found);
    EXPECT_EQ(removed.error, "");
    EXPECT_FALSE(fs::exists(folder() / ".recover-Left01"));
    EXPECT_TRUE(fs::is_symlink(folder() / ".recover-Link01"));
    EXPECT_EQ(read_file(elsewhere.path() / "kept"), "kept");
    EXPECT_EQ(read_file(folder() / ".recover-File01"), "a file");
}

}  // namespace
}  // namespace rook::test
