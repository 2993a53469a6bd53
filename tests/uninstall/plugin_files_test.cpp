// Which directories the uninstall's process step takes for the plugin's,
// and which files under them it counts as deleted with them. (Paths that
// are no directory of the plugin at all are refused in the table of
// mistaken command lines.)

#include "uninstall/plugin_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

void make_version_dir(const fs::path& dir, const std::string& plugin = "tyx") {
    fs::create_directories(dir / ".claude-plugin");
    test::write_file(dir / ".claude-plugin" / "plugin.json", R"({"name":")" + plugin + R"("})");
}

TEST(PluginDirs, OnlyAVersionDirectoryOfThePluginOrAFolderOfThemIsTaken) {
    test::TempDir tmp;
    const fs::path root = tmp.path();
    make_version_dir(root / "tyx" / "1.2.3");
    make_version_dir(root / "other" / "1.0.0", "someone-else");
    make_version_dir(root / "unversioned" / "latest");
    fs::create_directories(root / "empty");
    struct Case {
        std::string dir;
        std::string refusal;  // empty: taken
    };
    const std::vector<Case> cases = {
        {"tyx", ""},
        {"tyx/", ""},
        {"tyx/1.2.3", ""},
        {"other", "holds none of this program's plugin files"},
        {"unversioned", "holds none of this program's plugin files"},
        {"tyx/1.2.3/.claude-plugin", "holds none of this program's plugin files"},
        {"empty", "holds none of this program's plugin files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dir);
        const auto refusal = plugin_dir_refusal((root / c.dir).string());
        if (c.refusal.empty()) {
            EXPECT_FALSE(refusal) << *refusal;
        } else {
            ASSERT_TRUE(refusal);
            EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        }
    }
}

// Every regular file under the directories counts, hard links to files
// kept elsewhere too (a process started from such a file elsewhere runs
// the same program); a symbolic link there is not the file it leads to.
// The directories are named as the system names them, each once.
TEST(PluginDirs, EveryFileUnderTheDirectoriesCountsWhereverItsOtherLinksLie) {
    test::TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    const fs::path market = root / "market" / "tyx";
    const fs::path cache = root / "cache" / "tyx";
    const fs::path elsewhere = root / "elsewhere";
    make_version_dir(market / "1.0.0");
    make_version_dir(cache / "1.0.0");
    fs::create_directories(elsewhere);
    auto file = [](const fs::path& p) {
        test::write_file(p, p.filename().string());
        return *platform::path_identity(p.string());
    };
    const auto own = file(market / "1.0.0" / "rook");
    const auto outside = file(elsewhere / "sleep");
    fs::create_hard_link(elsewhere / "sleep", market / "1.0.0" / "sleep");
    const auto shared = file(market / "1.0.0" / "shared");
    fs::create_hard_link(market / "1.0.0" / "shared", cache / "1.0.0" / "shared");
    const auto cached = file(cache / "1.0.0" / "cached");
    const auto target = file(elsewhere / "target");
    fs::create_symlink(elsewhere / "target", market / "1.0.0" / "link");
    fs::create_directory_symlink(market, root / "market-link");

    auto has = [](const std::vector<platform::PathIdentity>& files,
                  const platform::PathIdentity& id) {
        return std::count(files.begin(), files.end(), id);
    };
    const auto market_only = files_under({market.string()});
    EXPECT_EQ(has(market_only, own), 1);
    EXPECT_EQ(has(market_only, outside), 1);
    EXPECT_EQ(has(market_only, shared), 1);
    EXPECT_EQ(has(market_only, cached), 0);
    EXPECT_EQ(has(market_only, target), 0);
    const auto both = files_under({market.string(), cache.string(), market.string() + "/1.0.0"});
    EXPECT_EQ(has(both, shared), 1);
    EXPECT_EQ(has(both, cached), 1);

    EXPECT_EQ(resolved_dirs({(root / "market-link").string() + "/", market.string(), cache.string(),
                             (root / "gone").string()}),
              (std::vector<std::string>{market.string(), cache.string()}));
}

}  // namespace
}  // namespace rook
