// Migration of the old flat layout into worktrees, against real git.

#include "common/tracked/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/tracked/git.h"
#include "common/tracked/seed.h"
#include "common/records/types.h"
#include "common/tracked/fixture.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::git_in;
using ::testing::HasSubstr;

// Plants old flat files such as ag1.log directly in the tracked directory, runs the migration and
// checks that their contents end up in the agent's worktree under new names, in one commit per
// agent. Usually ensure_seed triggers the migration, both when it creates the seed and when the
// seed already exists; two tests call migrate_legacy themselves. A record missing from the
// worktree is synthesized on the way, from the perch record if there is one. This constant is the
// part of the commit subject that follows the agent's id.
const std::string kPlain = " \xE2\x80\x94 import legacy flat layout";

class MigrateTest : public test::TrackedTest {
  protected:
    void flat(const std::string& name, const std::string& text) {
        test::write_file(tracked() / name, text);
    }
    std::string last_subject(const std::string& id) {
        return git_in(agent_dir(id), {"log", "-1", "--format=%s"});
    }
    // The empty format drops the commit header, leaving just the paths, one per line in git's
    // sorted order. The expected strings therefore list files alphabetically, not in the order
    // they were planted.
    std::string last_files(const std::string& id) {
        return git_in(agent_dir(id), {"show", "--name-only", "--format=", "HEAD"});
    }
};

// The suffix picks the target: ag1.log becomes daemon.log, ag1.md becomes live_context.md and
// ag1-memformat.xml becomes memformat.xml. Three files of one id count as one agent in the
// message.
TEST_F(MigrateTest, ColdSeedMovesFlatFilesIntoTheWorktreeAndCommits) {
    flat("ag1.log", "daemon log line\n");
    flat("ag1.md", "# live context\n");
    flat("ag1-memformat.xml", "<memformat/>\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("migrated 1 agents to forked layout\n"));

    EXPECT_EQ(test::read_file(agent_dir("ag1") / "daemon.log"), "daemon log line\n");
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "live_context.md"), "# live context\n");
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "memformat.xml"), "<memformat/>\n");
    for (const char* f : {"ag1.log", "ag1.md", "ag1-memformat.xml"})
        EXPECT_FALSE(fs::exists(tracked() / f));
    EXPECT_EQ(last_subject("ag1"), "migrate: ag1" + kPlain);
    // No flat file supplied info.json; it was synthesized before the commit and so belongs to it.
    EXPECT_EQ(last_files("ag1"), "daemon.log\ninfo.json\nlive_context.md\nmemformat.xml");
}

TEST_F(MigrateTest, FlatFilesAppearingLaterAreRecoveredAsOrphans) {
    // This first call creates the seed with nothing to migrate, so the file planted next meets an
    // existing seed and its commit subject gets the recovery suffix.
    ASSERT_TRUE(ensure_seed().ok());
    flat("ag2.log", "late\n");
    ASSERT_TRUE(ensure_seed().ok());
    EXPECT_EQ(test::read_file(agent_dir("ag2") / "daemon.log"), "late\n");
    EXPECT_EQ(last_subject("ag2"), "migrate: ag2" + kPlain + " (orphan recovery)");
}

TEST_F(MigrateTest, EachAgentGetsItsOwnCommitWithOnlyItsFiles) {
    flat("one.log", "1\n");
    flat("one.md", "1\n");
    flat("two.log", "2\n");
    flat("two-memformat.xml", "2\n");
    flat("three.md", "3\n");
    ASSERT_TRUE(ensure_seed().ok());
    EXPECT_EQ(last_files("one"), "daemon.log\ninfo.json\nlive_context.md");
    EXPECT_EQ(last_files("two"), "daemon.log\ninfo.json\nmemformat.xml");
    // Only files that had a flat source appear, next to the synthesized info.json: three had no
    // log, so it has no daemon.log.
    EXPECT_EQ(last_files("three"), "info.json\nlive_context.md");
    for (const char* id : {"one", "two", "three"})
        EXPECT_EQ(last_subject(id), "migrate: " + std::string(id) + kPlain);
}

// A space makes a name no id, seed and agents are refused although they are spelled like one, and
// .txt is not a legacy suffix.
TEST_F(MigrateTest, NamesThatAreNoIdsStayWhereTheyAre) {
    flat("foo bar.log", "x\n");
    flat("seed.log", "x\n");
    flat("agents.md", "x\n");
    flat("notes.txt", "x\n");
    ASSERT_TRUE(ensure_seed().ok());
    for (const char* f : {"foo bar.log", "seed.log", "agents.md", "notes.txt"})
        EXPECT_TRUE(fs::exists(tracked() / f));
    // Names are checked before any worktree is set up, so refused files do not even leave an
    // agents folder behind.
    EXPECT_FALSE(fs::exists(tracked() / "agents"));
    ASSERT_TRUE(ensure_seed().ok());
    auto pass = migrate_legacy(false);
    ASSERT_TRUE(pass.ok());
    EXPECT_EQ(pass.value(), 0u);
    EXPECT_FALSE(fs::exists(tracked() / "agents"));
}

TEST_F(MigrateTest, LinksAndDirectoriesAreSkippedWithAWarning) {
    // The seed must exist before the link is planted, so that the direct migrate_legacy call below
    // is the first pass to meet it and its warning falls inside the capture.
    ASSERT_TRUE(ensure_seed().ok());
    test::write_file(home() / "target.txt", "t\n");
    fs::create_symlink(home() / "target.txt", tracked() / "lnk.log");
    fs::create_directories(tracked() / "dir.md");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(migrate_legacy(true).ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("WARNING: skipping symlinked legacy file " +
                               (tracked() / "lnk.log").string() + "\n"));
    EXPECT_FALSE(fs::exists(agent_dir("lnk")));
    EXPECT_TRUE(fs::is_symlink(tracked() / "lnk.log"));
    EXPECT_FALSE(fs::exists(agent_dir("dir")));  // directories are not even considered
}

// On a clash the file in the worktree wins, and the flat one is still moved out of the way, under
// a .legacy name. That copy is committed too, so the old text is not lost.
TEST_F(MigrateTest, CurrentContextIsNeverOverwrittenByAnOldFlatFile) {
    auto wt = ensure_agent_worktree("ag1");
    ASSERT_TRUE(wt.ok());
    test::write_file(wt.value() / "live_context.md", "current context\n");
    flat("ag1.md", "old flat context\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().ok());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test::read_file(wt.value() / "live_context.md"), "current context\n");
    EXPECT_EQ(test::read_file(wt.value() / "live_context.md.legacy"), "old flat context\n");
    EXPECT_FALSE(fs::exists(tracked() / "ag1.md"));
    EXPECT_THAT(err, HasSubstr("WARNING: " + (wt.value() / "live_context.md").string() +
                               " already exists"));
    EXPECT_THAT(last_files("ag1"), HasSubstr("live_context.md.legacy"));

    // With .legacy already taken, the next clash moves on to .legacy-2 instead of replacing the
    // earlier copy.
    flat("ag1.md", "even older\n");
    ASSERT_TRUE(ensure_seed().ok());
    EXPECT_EQ(test::read_file(wt.value() / "live_context.md.legacy-2"), "even older\n");
    EXPECT_EQ(test::read_file(wt.value() / "live_context.md"), "current context\n");
}

TEST_F(MigrateTest, OldStandaloneRepositoryFolderIsUsedWithoutTouchingItsGit) {
    ASSERT_TRUE(ensure_seed().ok());
    // A linked worktree has a .git file, whereas this plants a .git folder, as a standalone
    // repository has.
    test::write_file(agent_dir("old") / ".git" / "config", "[core]\n");
    flat("old.log", "log\n");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_seed().ok());
    testing::internal::GetCapturedStderr();  // the commit there may fail; only a warning
    EXPECT_EQ(test::read_file(agent_dir("old") / ".git" / "config"), "[core]\n");
    // Counts the entries of the .git folder: config must still be the only one, so git has written
    // no index, objects or refs there.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(agent_dir("old") / ".git"), fs::directory_iterator()),
        1);
    EXPECT_EQ(test::read_file(agent_dir("old") / "daemon.log"), "log\n");
}

TEST_F(MigrateTest, SynthesizedInfoComesFromThePerchRecord) {
    auto perch = home() / "rookery" / "ag1" / "info.json";
    // Only the plain strings of this history survive: the object for beta and the number 7 are
    // dropped, leaving alpha and gamma. The first survivor, alpha, becomes the last project.
    test::write_file(perch,
                     R"({"rook_id":"ag1","project_history":["alpha",{"name":"beta"},7,"gamma"]})");
    const auto when = std::chrono::sys_days(std::chrono::year(2024) / 1 / 2) +
                      std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);
    // The modification time of the perch file serves as the start time and as first_seen and
    // last_seen of each entry, so it is set to a known moment, 2024-01-02T03:04:05Z.
    fs::last_write_time(perch, std::chrono::file_clock::from_sys(when));
    flat("ag1.log", "x\n");
    ASSERT_TRUE(ensure_seed().ok());

    const std::string text = test::read_file(agent_dir("ag1") / "info.json");
    auto info = TrackedAgentInfo::from_json(text);
    ASSERT_TRUE(info.ok()) << text;
    const std::string t = "2024-01-02T03:04:05Z";
    EXPECT_EQ(info.value().last_started, t);
    EXPECT_EQ(info.value().last_machine_name, hostname());
    ASSERT_EQ(info.value().machine_history.size(), 1u);
    EXPECT_EQ(info.value().machine_history[0], (MachineHistoryEntry{hostname(), t, t}));
    EXPECT_EQ(info.value().last_project_name, "alpha");
    EXPECT_EQ(info.value().project_history,
              (std::vector<ProjectHistoryEntry>{{"alpha", "", t, t}, {"gamma", "", t, t}}));
    std::vector<std::string> keys;
    const auto parsed = nlohmann::ordered_json::parse(text);
    for (auto it = parsed.begin(); it != parsed.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"agent_id", "last_started", "last_machine_name",
                                              "last_project_name", "machine_history",
                                              "project_history"}));

    // Written once: a second synthesis leaves bytes and time alone.
    const auto mtime = fs::last_write_time(agent_dir("ag1") / "info.json");
    // An existing info.json is never synthesized anew; false reports that nothing was written.
    EXPECT_FALSE(synthesize_tracked_info("ag1"));
    EXPECT_EQ(test::read_file(agent_dir("ag1") / "info.json"), text);
    EXPECT_EQ(fs::last_write_time(agent_dir("ag1") / "info.json"), mtime);
}

TEST_F(MigrateTest, SynthesizedInfoWithoutProjects) {
    test::write_file(home() / "rookery" / "ag1" / "info.json",
                     R"({"rook_id":"ag1","project_history":[]})");
    flat("ag1.log", "x\n");
    flat("ag2.log", "x\n");  // no perch record at all
    ASSERT_TRUE(ensure_seed().ok());
    for (const char* id : {"ag1", "ag2"}) {
        const std::string text = test::read_file(agent_dir(id) / "info.json");
        // Without projects the key is left out altogether, where a fresh record from
        // bump_tracked_agent_info would hold null.
        EXPECT_EQ(text.find("last_project_name"), std::string::npos) << text;
        auto info = TrackedAgentInfo::from_json(text);
        ASSERT_TRUE(info.ok()) << text;
        EXPECT_TRUE(info.value().project_history.empty());
        // For ag2 there is no perch file to take a time from, yet a start time is still filled in.
        // Its value is unknown here, so only the length is checked: a form like
        // 2024-01-02T03:04:05Z has 20 characters.
        EXPECT_EQ(info.value().last_started.size(), 20u);
    }
}

}  // namespace
}  // namespace rook
