/*
 * Exercises the stored list of agent ids: parsing it from JSON, writing it back, and bumping one
 * entry for an event. State travels through a real file in a temporary directory, so a test
 * prepares the file, calls one operation and then reads the file again to judge the result.
 * Entries without a time of their own take the file's modification time, which is why some tests
 * set that time right after writing. The closing tests check the conversion between ISO text and
 * epoch seconds.
 */
#include "common/home/agent_ids.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <map>
#include <memory>
#include <regex>

#include "common/records/time.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using agent_ids::AgentEntry;
using agent_ids::AgentIdsState;
using agent_ids::BumpEvent;

// Used with regex_match, so the whole string must fit: a fraction, a numeric offset or a
// lower-case t or z fails.
const std::regex kUtc("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z");

// Pins the time that entries without last_active are given. Call it after write_file, since
// writing moves the modification time again. The ASSERT leaves only this helper on failure; the
// calling test goes on.
void set_mtime(const fs::path& p, std::int64_t epoch) {
    struct utimbuf times {};
    times.actime = static_cast<time_t>(epoch);
    times.modtime = static_cast<time_t>(epoch);
    ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

class AgentIdsTest : public ::testing::Test {
  protected:
    // The fixture does not create .claude, so a first write or bump also has to make the parent
    // directory.
    fs::path file() const { return dir_.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
    TempDir dir_;
};

TEST_F(AgentIdsTest, MissingOrUnusableFilesReadAsEmpty) {
    const AgentIdsState empty{2, {}, ""};
    EXPECT_EQ(agent_ids::read_from(file()), empty);
    // This makes a directory at the list's own path. It is still empty, so the plain remove below
    // can clear the way for a real file.
    fs::create_directories(file());  // a directory cannot be read as text
    EXPECT_EQ(agent_ids::read_from(file()), empty);
    fs::remove(file());
    write_file(file(), "{\"ids\":[\"\xFF\"]}");  // not UTF-8
    EXPECT_EQ(agent_ids::read_from(file()), empty);
}

TEST_F(AgentIdsTest, MalformedJsonWarnsAndReadsAsEmpty) {
    // The third text is a complete object followed by more text: the valid start must not be
    // accepted on its own.
    for (const std::string text : {"{not valid json", "", R"({"ids":[]} trailing)"}) {
        SCOPED_TRACE(text);
        write_file(file(), text);
        ::testing::internal::CaptureStderr();
        const auto state = agent_ids::read_from(file());
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(state, (AgentIdsState{2, {}, ""}));
        const std::string prefix = "[agent_ids] malformed JSON at " + file().string() + ": ";
        EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
        EXPECT_TRUE(err.ends_with(" \xE2\x80\x94 treating as empty\n")) << err;
        EXPECT_NE(err.find("line 1"), std::string::npos) << err;
        // Reading reports the damage but must not repair or empty the file.
        EXPECT_EQ(read_file(file()), text);
    }
}

TEST_F(AgentIdsTest, VersionOneAndMixedShapes) {
    // A parsed object without a version counts as version 1, while a missing or malformed file
    // gives version 2.
    write_file(file(), R"({"ids":[],"last_used":""})");
    EXPECT_EQ(agent_ids::read_from(file()), (AgentIdsState{1, {}, ""}));

    write_file(file(), R"({"ids":["alpha","beta"],"last_used":"alpha","other":1})");
    set_mtime(file(), 1700000000);
    EXPECT_EQ(
        agent_ids::read_from(file()),
        (AgentIdsState{
            1, {{"alpha", "2023-11-14T22:13:20Z"}, {"beta", "2023-11-14T22:13:20Z"}}, "alpha"}));

    // Of the ten elements four survive. An object needs an id key, though its value may be empty;
    // the bare empty string, the object without an id and the values of other types are dropped. A
    // missing or empty last_active becomes the modification time, here 0 and so 1970, and the
    // numeric last_used reads as empty.
    write_file(file(), R"({"version":2,"ids":[
        {"id":"full","last_active":"2026-05-10T14:32:00Z"},
        {"id":"no-time"},
        {"id":"empty-time","last_active":""},
        {"id":""},
        {"last_active":"2026-05-10T14:32:00Z"},
        "",
        7, null, true, ["x"]
      ],"last_used":5})");
    set_mtime(file(), 0);
    EXPECT_EQ(agent_ids::read_from(file()), (AgentIdsState{2,
                                                           {{"full", "2026-05-10T14:32:00Z"},
                                                            {"no-time", "1970-01-01T00:00:00Z"},
                                                            {"empty-time", "1970-01-01T00:00:00Z"},
                                                            {"", "1970-01-01T00:00:00Z"}},
                                                           ""}));

    // These parse as JSON but have the wrong shape, so the result is version 1 and not the version
    // 2 of malformed text. A negative version and a version given as a string both fall back to 1.
    for (const std::string text : {"[1,2]", R"({"version":-1,"ids":"x"})", R"({"version":"2"})"}) {
        write_file(file(), text);
        EXPECT_EQ(agent_ids::read_from(file()), (AgentIdsState{1, {}, ""})) << text;
    }
}

TEST_F(AgentIdsTest, WrittenFormExactly) {
    // The state says version 1 but the file must say 2: writing uses the current form whatever
    // version was read.
    const AgentIdsState state{
        1, {{"alpha", "2026-05-10T14:32:00Z"}, {"b\"q", "2026-05-11T00:00:00Z"}}, "alpha"};
    ASSERT_TRUE(agent_ids::write_to(dir_.path() / "a" / "b" / "ids.json", state).ok());
    EXPECT_EQ(read_file(dir_.path() / "a" / "b" / "ids.json"),
              "{\n"
              "  \"version\": 2,\n"
              "  \"ids\": [\n"
              "    {\n"
              "      \"id\": \"alpha\",\n"
              "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"b\\\"q\",\n"
              "      \"last_active\": \"2026-05-11T00:00:00Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"last_used\": \"alpha\"\n"
              "}");
    AgentIdsState round = state;
    round.version = 2;
    EXPECT_EQ(agent_ids::read_from(dir_.path() / "a" / "b" / "ids.json"), round);
    // One entry in the directory means that no temporary file was left beside the list.
    EXPECT_EQ(
        std::distance(fs::directory_iterator(dir_.path() / "a" / "b"), fs::directory_iterator()),
        1);

    ASSERT_TRUE(agent_ids::write_to(file(), AgentIdsState{}).ok());
    EXPECT_EQ(read_file(file()), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

TEST_F(AgentIdsTest, WriteFailsWhenTheParentCannotBeCreated) {
    // A plain file stands where a directory is needed, so the failure has to come back in the
    // result.
    write_file(dir_.path() / "plain", "x");
    EXPECT_FALSE(agent_ids::write_to(dir_.path() / "plain" / "sub" / "ids.json", {}).ok());
}

TEST_F(AgentIdsTest, BumpEvents) {
    struct Case {
        BumpEvent second;
        std::string last_used;
    };
    // The first bump makes alpha the last used id; the second event decides whether beta takes
    // over. Start and Revive move last_used, while the other three add beta to the list and leave
    // alpha in place.
    const std::vector<Case> cases = {
        {BumpEvent::Revive, "beta"},   {BumpEvent::ReAttach, "alpha"},
        {BumpEvent::Commune, "alpha"}, {BumpEvent::EchoCommune, "alpha"},
        {BumpEvent::Start, "beta"},
    };
    for (const auto& c : cases) {
        // Each case must begin without a list, or ids and last_used from the previous case would
        // carry over.
        fs::remove_all(file().parent_path());
        agent_ids::bump(file(), "alpha", BumpEvent::Start);
        agent_ids::bump(file(), "beta", c.second);
        const auto state = agent_ids::read_from(file());
        EXPECT_EQ(state.version, 2u);
        EXPECT_EQ(state.last_used, c.last_used);
        ASSERT_EQ(state.ids.size(), 2u);
        EXPECT_EQ(state.ids[0].id, "alpha");
        EXPECT_EQ(state.ids[1].id, "beta");
        EXPECT_TRUE(std::regex_match(state.ids[1].last_active, kUtc));
    }
}

TEST_F(AgentIdsTest, BumpIntoMissingFile) {
    agent_ids::bump(file(), "alpha", BumpEvent::Commune);
    auto state = agent_ids::read_from(file());
    ASSERT_EQ(state.ids.size(), 1u);
    EXPECT_EQ(state.ids[0].id, "alpha");
    EXPECT_TRUE(std::regex_match(state.ids[0].last_active, kUtc));
    // Commune creates the list and the entry but does not claim last_used, which therefore stays
    // empty.
    EXPECT_EQ(state.last_used, "");
}

TEST_F(AgentIdsTest, BumpRefreshesOnlyTheNamedEntry) {
    ASSERT_TRUE(agent_ids::write_to(file(), {2,
                                             {{"a", "2020-01-01T00:00:00Z"},
                                              {"b", "2020-01-02T00:00:00Z"},
                                              {"c", "2020-01-03T00:00:00Z"}},
                                             "a"})
                    .ok());
    // Taken before the bump as a lower bound. Times are stored in whole seconds, so the new one
    // may equal it; the old value from 2020 lies far below.
    const std::int64_t before = unix_now();
    agent_ids::bump(file(), "b", BumpEvent::ReAttach);
    const auto state = agent_ids::read_from(file());
    ASSERT_EQ(state.ids.size(), 3u);
    EXPECT_EQ(state.ids[0], (AgentEntry{"a", "2020-01-01T00:00:00Z"}));
    EXPECT_EQ(state.ids[1].id, "b");
    EXPECT_GE(agent_ids::iso_to_epoch(state.ids[1].last_active), before);
    EXPECT_EQ(state.ids[2], (AgentEntry{"c", "2020-01-03T00:00:00Z"}));
    EXPECT_EQ(state.last_used, "a");
}

TEST_F(AgentIdsTest, BumpConvertsVersionOneAndReplacesMalformed) {
    write_file(file(), R"({"ids":["old"],"last_used":"old","extra":true})");
    // The bump rewrites the file and so moves its modification time. Finding the 2023 date
    // afterwards shows that the filled-in time was stored in the entry for good.
    set_mtime(file(), 1700000000);
    agent_ids::bump(file(), "new", BumpEvent::Start);
    auto state = agent_ids::read_from(file());
    EXPECT_EQ(state.version, 2u);
    ASSERT_EQ(state.ids.size(), 2u);
    EXPECT_EQ(state.ids[0], (AgentEntry{"old", "2023-11-14T22:13:20Z"}));
    EXPECT_EQ(state.last_used, "new");
    EXPECT_EQ(read_file(file()).find("extra"), std::string::npos);

}

// The files kept beside the list, by name.
std::map<std::string, std::string> kept_copies(const fs::path& dir) {
    std::map<std::string, std::string> kept;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The dot and suffix after the list's name keep the list itself out of the result.
        if (name.starts_with("LIVE_AGENT_IDS.json.bad-")) kept[name] = read_file(e.path());
    }
    return kept;
}

TEST_F(AgentIdsTest, AnUnreadableListIsKeptBesideTheFreshOne) {
    const std::string conflicted =
        "<<<<<<< HEAD\n{\"version\":2,\"ids\":[{\"id\":\"mine\"}],\"last_used\":\"\"}\n=======\n"
        "{\"version\":2,\"ids\":[{\"id\":\"theirs\"}],\"last_used\":\"\"}\n>>>>>>> other\n";
    const std::string latin1 = "{\"ids\":[\"caf\xe9\"]}";
    int round = 0;
    // The first text comes again in the third round: equal content must still get a copy of its
    // own, so three rounds leave three copies.
    for (const std::string& text : {conflicted, latin1, conflicted}) {
        SCOPED_TRACE(round);
        write_file(file(), text);
        ::testing::internal::CaptureStderr();
        agent_ids::bump(file(), "solo", BumpEvent::Commune);
        const std::string err = ::testing::internal::GetCapturedStderr();
        const auto kept = kept_copies(file().parent_path());
        // Every unreadable list so far is kept whole, none overwritten.
        ASSERT_EQ(kept.size(), static_cast<std::size_t>(++round));
        std::string newest;
        for (const auto& [name, content] : kept) {
            // In the third round two copies hold this text, so content alone is not enough; the
            // name must also appear in the message.
            if (content == text && err.find(name) != std::string::npos) newest = name;
        }
        EXPECT_FALSE(newest.empty()) << err;
        EXPECT_TRUE(err.ends_with(" and started a fresh list\n")) << err;
        // Bytes that are not UTF-8 fail before parsing and are reported as unreadable, while the
        // conflict markers are a JSON error.
        EXPECT_NE(err.find(text == latin1 ? "[agent_ids] cannot read " : "[agent_ids] malformed JSON at "),
                  std::string::npos)
            << err;
        auto state = agent_ids::read_from(file());
        ASSERT_EQ(state.ids.size(), 1u);
        EXPECT_EQ(state.ids[0].id, "solo");
    }
}

TEST_F(AgentIdsTest, AListThatCannotBeKeptIsLeftAsItIs) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
    write_file(file(), "{broken");
    // Without write permission on the directory the list can still be read, but no copy can be put
    // beside it. The bump must then give up its own entry rather than overwrite the only copy.
    fs::permissions(file().parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    ::testing::internal::CaptureStderr();
    agent_ids::bump(file(), "solo", BumpEvent::Start);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Write permission is needed again before the directory's contents can be deleted.
    fs::permissions(file().parent_path(), fs::perms::owner_all);
    EXPECT_NE(err.find("left as it is (no copy could be kept: Permission denied); solo not recorded"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(file()), "{broken");
}

// A modification time too far out to be a calendar date (tmpfs keeps
// 64-bit times) gives the current time, not a garbled date.
TEST(AgentIdsFillIn, TimeBeyondTheCalendarGivesTheCurrentTime) {
    if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no tmpfs at /dev/shm";
    std::unique_ptr<TempDir> dir;
    {
        // TMPDIR is changed only while the directory is created; the pointer lets the directory
        // outlive this block.
        ScopedEnv tmpdir("TMPDIR", "/dev/shm");
        dir = std::make_unique<TempDir>();
    }
    const fs::path path = dir->path() / "ids.json";
    write_file(path, R"({"ids":["alpha"]})");
    const std::int64_t far = std::int64_t{1} << 62;
    const struct timespec times[2] = {{static_cast<time_t>(far), 0}, {static_cast<time_t>(far), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // Reading the time back shows whether the far value was really stored; a clamped one would not
    // reach the case under test.
    if (st.st_mtime != far) GTEST_SKIP() << "the file system clamps modification times";

    const std::int64_t before = unix_now();
    const auto state = agent_ids::read_from(path);
    ASSERT_EQ(state.ids.size(), 1u);
    EXPECT_TRUE(std::regex_match(state.ids[0].last_active, kUtc)) << state.ids[0].last_active;
    EXPECT_GE(agent_ids::iso_to_epoch(state.ids[0].last_active), before);
    EXPECT_LE(agent_ids::iso_to_epoch(state.ids[0].last_active), unix_now());
}

TEST(AgentIdsTime, CurrentIsoUtcRoundTrips) {
    const std::int64_t before = unix_now();
    const std::string now = agent_ids::current_iso_utc();
    EXPECT_TRUE(std::regex_match(now, kUtc)) << now;
    const std::int64_t parsed = agent_ids::iso_to_epoch(now);
    EXPECT_GE(parsed, before);
    EXPECT_LE(parsed, unix_now());
}

TEST(AgentIdsTime, IsoToEpoch) {
    // The accepted spellings name one instant: 07:32 at -07:00 and 16:02 at +01:30 are both 14:32
    // UTC, and a fraction is cut off. Text without a zone, an impossible date, hour 24, an empty
    // fraction, an offset without a colon or a trailing space gives 0. That is also the value of
    // the epoch itself, so 0 alone does not tell a caller that parsing failed, and -1 is an
    // ordinary time.
    const std::vector<std::pair<std::string, std::int64_t>> cases = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-05-10T14:32:00Z", 1778423520},
        {"2026-05-10t14:32:00z", 1778423520},
        {"2026-05-10 14:32:00Z", 1778423520},
        {"2026-05-10T14:32:00.999Z", 1778423520},
        {"2026-05-10T07:32:00-07:00", 1778423520},
        {"2026-05-10T16:02:00+01:30", 1778423520},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"", 0},
        {"not-a-timestamp", 0},
        {"2026-05-10T14:32:00", 0},
        {"2026-05-10", 0},
        {"2026-13-10T14:32:00Z", 0},
        {"2023-02-29T00:00:00Z", 0},
        {"2026-05-10T24:00:00Z", 0},
        {"2026-05-10T14:32:00.Z", 0},
        {"2026-05-10T14:32:00+0700", 0},
        {"2026-05-10T14:32:00Z ", 0},
    };
    for (const auto& [text, epoch] : cases) EXPECT_EQ(agent_ids::iso_to_epoch(text), epoch) << text;
}

}  // namespace
}  // namespace rook::test
