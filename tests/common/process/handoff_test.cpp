/*
 * Checks the decision whether a running program should hand over to another installed copy of
 * itself, and the helpers that decision rests on. The tests go from the parts to the whole:
 * comparing paths, reading the install path out of a manifest, finding that manifest through the
 * environment, then choosing a target inside a made-up plugin cache. There the manifest gives a
 * directory, the running program gives the file name, and a failed condition gives no target.
 * Environment changes are scoped, so their order and nesting matter.
 */
#include "common/process/handoff.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

TEST(SameFile, PathsEqualWithoutTheFilesystem) {
    // With nothing on disk to resolve, the path text decides: doubled slashes, a trailing slash
    // and an inner "." are ignored.
    const std::pair<const char*, const char*> same[] = {
        {"/no/such/place/x", "/no/such/place/x"},
        {"/no/such//place/x/", "/no/such/place/x"},
        {"/no/such/./place/x", "/no/such/place/x"},
        {"rel/./x", "rel/x"},
        {"./rel/x", "./rel/x"},
    };
    for (const auto& [a, b] : same) EXPECT_TRUE(is_same_file(a, b)) << a << " vs " << b;
    // Text alone does not collapse "..", since a symlink on the way could make it lead elsewhere.
    // A leading "./" also counts, although an inner one does not.
    const std::pair<const char*, const char*> different[] = {
        {"/no/such/place/x", "/no/such/place/y"},
        {"/no/such/place/x", "/no/such/PLACE/x"},
        {"/no/such/place/../x", "/no/such/x"},
        {"./rel/x", "rel/x"},
        {"/rel/x", "rel/x"},
    };
    for (const auto& [a, b] : different) EXPECT_FALSE(is_same_file(a, b)) << a << " vs " << b;
}

TEST(SameFile, ResolvedOnTheFilesystem) {
    test::TempDir dir;
    const fs::path file = dir.path() / "sub" / "rook";
    test::write_file(file, "x");
    fs::create_symlink(file, dir.path() / "link");
    EXPECT_TRUE(is_same_file(file, dir.path() / "sub" / "." / "rook"));
    EXPECT_TRUE(is_same_file(file, dir.path() / "link"));
    // Here ".." is accepted because the directories exist and the path can be resolved.
    EXPECT_TRUE(is_same_file(dir.path() / "sub" / ".." / "sub" / "rook", file));
    // The same content as the first file, so a match would mean that contents were compared
    // instead of identity.
    test::write_file(dir.path() / "other", "x");
    EXPECT_FALSE(is_same_file(file, dir.path() / "other"));
    EXPECT_FALSE(is_same_file(file, dir.path() / "missing"));
}

TEST(InstallPath, ManifestShapes) {
    // The path comes from the first element of the array under "tyx@vantrel", and only if it is a
    // string. The other shapes break one level each, from the top-level value down to installPath,
    // and must give an empty result instead of an exception.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"version":2,"plugins":{"tyx@vantrel":[{"installPath":"/path/to/tyx","version":"1.8.5"}]}})",
         "/path/to/tyx"},
        {R"({"plugins":{"tyx@vantrel":[{"installPath":"/first"},{"installPath":"/second"}]}})",
         "/first"},
        {R"({"plugins":{"other@market":[{"installPath":"/x"}]}})", std::nullopt},
        {R"({"plugins":"not an object"})", std::nullopt},
        {R"({"plugins":{"tyx@vantrel":[]}})", std::nullopt},
        {R"({"plugins":{"tyx@vantrel":[{"version":"1.8.5"}]}})", std::nullopt},
        {R"({"plugins":{"tyx@vantrel":[{"installPath":5}]}})", std::nullopt},
        {R"({"plugins":{"tyx@vantrel":["/x"]}})", std::nullopt},
        {R"({"plugins":{"tyx@vantrel":{"installPath":"/x"}}})", std::nullopt},
        {R"({"version":2})", std::nullopt},
        {R"([1,2])", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        // Both nlohmann types are tried: ordered_json keeps members in the order written and json
        // sorts them, and the result must not depend on that.
        EXPECT_EQ(extract_install_path(ordered_json::parse(text)), expected) << text;
        EXPECT_EQ(extract_install_path(nlohmann::json::parse(text)), expected) << text;
    }
}

TEST(EnvKey, ExactOnPosix) {
    EXPECT_TRUE(env_key_eq("ROOK_UNDER_WRAPPER", "ROOK_UNDER_WRAPPER"));
    EXPECT_FALSE(env_key_eq("ROOK_UNDER_WRAPPER", "rook_under_wrapper"));
    EXPECT_FALSE(env_key_eq("ROOK_UNDER_WRAPPER", "ROOK_UNDER_WRAPPER2"));
    // The spellings are pinned because a variable set by one process is found by another only
    // under the same name.
    EXPECT_EQ(UNDER_WRAPPER_ENV, "ROOK_UNDER_WRAPPER");
    EXPECT_EQ(WRAPPER_HANDOFF_ENV, "TYX_WRAPPER_HANDOFF");
    EXPECT_EQ(HANDOFF_CHILD_ENV, "ROOK_HANDOFF_CHILD");
}

TEST(ManifestLocation, ConfigDirThenProfileThenHome) {
    test::ScopedEnv config("CLAUDE_CONFIG_DIR", std::string("/cfg"));
    test::ScopedEnv profile("USERPROFILE", std::string("/profile"));
    test::ScopedEnv home("HOME", std::string("/home/me"));
    EXPECT_EQ(installed_plugins_manifest_path(), fs::path("/cfg/plugins/installed_plugins.json"));
    {
        // An empty value counts as unset, so the search moves on to the profile. The fallbacks add
        // ".claude" to the path, while the config directory is used as it is.
        test::ScopedEnv empty("CLAUDE_CONFIG_DIR", std::string(""));
        EXPECT_EQ(installed_plugins_manifest_path(),
                  fs::path("/profile/.claude/plugins/installed_plugins.json"));
        // The overrides in this block stay in force together until it ends, so the candidates drop
        // out one after another: the profile here, then the home, after which there is no path at
        // all.
        test::ScopedEnv no_profile("USERPROFILE", std::nullopt);
        EXPECT_EQ(installed_plugins_manifest_path(),
                  fs::path("/home/me/.claude/plugins/installed_plugins.json"));
        test::ScopedEnv no_home("HOME", std::nullopt);
        EXPECT_FALSE(installed_plugins_manifest_path());
    }
}

// A plugin cache with two version directories, each holding an executable.
class PluginCache : public ::testing::Test {
  protected:
    PluginCache() {
        for (const char* version : {"1.0.0", "1.0.1"}) {
            fs::create_directories(plugin() / version);
            // A copy of a real helper program keeps its execute permission, which a target must
            // have.
            fs::copy_file(test::helper_path("claude"), plugin() / version / "rook");
            // The umask may leave write bits for group or others, for example mode 775 under umask
            // 002, and such bits can get a target refused.
            fs::permissions(plugin() / version, fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
        fs::permissions(plugin(), fs::perms::group_write | fs::perms::others_write,
                        fs::perm_options::remove);
    }
    fs::path plugin() const { return dir_.path() / "cache" / "vantrel" / "tyx"; }
    fs::path manifest() const { return dir_.path() / "installed_plugins.json"; }
    void write_manifest(const fs::path& install) {
        // The explicit array() is needed because nlohmann reads a brace list of pairs that start
        // with strings as an object, while the entry must sit inside an array. The version stays
        // 1.0.1 whatever path is passed.
        ordered_json m = {
            {"version", 2},
            {"plugins",
             {{"tyx@vantrel",
               ordered_json::array({{{"installPath", install.string()}, {"version", "1.0.1"}}})}}}};
        test::write_file(manifest(), m.dump(2));
    }
    // GoogleTest builds a new fixture object for each test, so modes and manifests changed in one
    // test do not reach the next.
    test::TempDir dir_;
};

TEST_F(PluginCache, NewerSiblingIsTheTarget) {
    write_manifest(plugin() / "1.0.1");
    // The target joins the manifest's directory with the running program's file name: 1.0.1 from
    // the one and rook from the other.
    EXPECT_EQ(handoff_target(manifest(), plugin() / "1.0.0" / "rook"), plugin() / "1.0.1" / "rook");
}

TEST_F(PluginCache, NoTarget) {
    // This manifest is usable, so the first refusals below come from the running path that is
    // passed in.
    write_manifest(plugin() / "1.0.1");
    // Already running the installed one.
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.1" / "rook"));
    // Running from outside the plugin cache (a build tree).
    test::write_file(dir_.path() / "build" / "bin" / "rook", "x");
    EXPECT_FALSE(handoff_target(manifest(), dir_.path() / "build" / "bin" / "rook"));
    // The install holds no executable of that name.
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.0" / "other"));
    // No manifest, or one that does not parse.
    EXPECT_FALSE(handoff_target(dir_.path() / "missing.json", plugin() / "1.0.0" / "rook"));
    test::write_file(manifest(), "{not json");
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.0" / "rook"));
    // An install path whose file is not executable.
    fs::create_directories(plugin() / "2.0.0");
    test::write_file(plugin() / "2.0.0" / "rook", "not a program");
    // Without an options argument, permissions() replaces the whole mode, which leaves 600 and no
    // execute bit.
    fs::permissions(plugin() / "2.0.0" / "rook", fs::perms::owner_read | fs::perms::owner_write);
    write_manifest(plugin() / "2.0.0");
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.0" / "rook"));
}

TEST_F(PluginCache, TargetOthersCouldHaveWrittenIsRefused) {
    write_manifest(plugin() / "1.0.1");
    fs::permissions(plugin() / "1.0.1" / "rook", fs::perms::group_write, fs::perm_options::add);
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.0" / "rook"));
    // The file's bit is taken back before the directory's is set, so that each refusal has one
    // cause.
    fs::permissions(plugin() / "1.0.1" / "rook", fs::perms::group_write, fs::perm_options::remove);
    fs::permissions(plugin() / "1.0.1", fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(handoff_target(manifest(), plugin() / "1.0.0" / "rook"));
    fs::permissions(plugin() / "1.0.1", fs::perms::others_write, fs::perm_options::remove);
    // With both bits gone the target is accepted again, which shows that they alone caused the
    // refusals.
    EXPECT_EQ(handoff_target(manifest(), plugin() / "1.0.0" / "rook"), plugin() / "1.0.1" / "rook");
}

TEST_F(PluginCache, AvailableUsesHostManifestAndRunningProgram) {
    test::ScopedEnv config("CLAUDE_CONFIG_DIR", dir_.path().string());
    EXPECT_FALSE(handoff_available());  // no manifest yet
    fs::create_directories(dir_.path() / "plugins");
    write_manifest(plugin() / "1.0.1");
    // write_manifest puts the file at the top of the temporary directory, but with
    // CLAUDE_CONFIG_DIR set it is looked for under "plugins".
    fs::rename(manifest(), dir_.path() / "plugins" / "installed_plugins.json");
    // The test program runs from the build tree, never from the cache.
    EXPECT_FALSE(handoff_available());
}

TEST(ProcessFacts, EnvironmentListAndOwnExecutable) {
    // The value holds an "=" itself, so the entry "ROOK_HANDOFF_TEST=a=b" must be split at the
    // first one only.
    test::ScopedEnv var("ROOK_HANDOFF_TEST", std::string("a=b"));
    auto env = current_env_list();
    EXPECT_NE(std::find(env.begin(), env.end(),
                        std::pair<std::string, std::string>{"ROOK_HANDOFF_TEST", "a=b"}),
              env.end());
    fs::path exe = current_exe_path();
    // Tied to the name of the test binary, so renaming that binary means changing this line too.
    EXPECT_EQ(exe.filename(), "rook_tests");
    // On Linux /proc/self/exe is a link to the running executable, which gives an independent
    // check of the path.
    EXPECT_TRUE(is_same_file(exe, "/proc/self/exe"));
}

}  // namespace
}  // namespace rook
