#include "common/transport/perch_lookup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <set>

#include "common/home/record_changes.h"
#include "common/process/process.h"
#include "support/test_env.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempHomeTest;
using test::write_file;

// The assistant process this test process would be tied to. The lookups ask
// the same function, so a perch recorded with it belongs to "us".
std::uint32_t our_host_pid() {
    auto pid = get_parent_pid();
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(1);
}

std::string lookup_record(const std::string& id, const std::string& state,
                          const std::string& session,
                          std::optional<std::uint32_t> parent_pid = std::nullopt) {
    std::string text = R"({"rook_id":")" + id +
                       R"(","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":4242,)"
                       R"("session_id":")" +
                       session + R"(","state":")" + state + "\"";
    if (parent_pid) text += ",\"parent_pid\":" + std::to_string(*parent_pid);
    return text + "}";
}

class PerchLookupTest : public TempHomeTest {
  protected:
    fs::path rookery() const { return home() / "rookery"; }

    // A perch as the program sets one up: its record written through the
    // one writer of records, then its `ready`.
    void perch(const std::string& dir, const std::string& info, bool ready = true) {
        fs::create_directories(rookery() / dir);
        ASSERT_TRUE(write_perch_record(dir, info));
        if (ready) write_file(rookery() / dir / "ready", "");
    }
};

TEST_F(PerchLookupTest, ListsOnlyReadyPerchesOfInteractiveStates) {
    perch("l1", lookup_record("l1", "listener", "s"));
    perch("c1", lookup_record("c1", "capsule", "s"));
    perch("v1", lookup_record("v1", "live", "s"));
    perch("w1", lookup_record("w1", "working", "s"));
    perch("p1-psyche", lookup_record("p1-psyche", "psyche", "s"));
    perch("sp", lookup_record("sp", "spine", "s"));
    perch("to", lookup_record("to", "touch", "s"));
    perch("noready", lookup_record("noready", "listener", "s"), false);
    perch("bad", "{not json");
    perch("badstate", lookup_record("badstate", "sleeping", "s"));
    perch("dirname", lookup_record("from-record", "listener", "s"));
    write_file(rookery() / ".registry", "");
    // A `ready` that is not a plain file still counts.
    write_file(rookery() / "odd" / "info.json", lookup_record("odd", "listener", "s"));
    fs::create_directory(rookery() / "odd" / "ready");

    std::set<std::string> ids;
    for (const auto& [id, info] : list_self_perches()) {
        EXPECT_EQ(id, info.rook_id);
        ids.insert(id);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"l1", "c1", "v1", "w1", "from-record", "odd"}));
}

TEST_F(PerchLookupTest, EmptyOrMissingRookeryListsNothing) {
    EXPECT_TRUE(list_self_perches().empty());
    EXPECT_TRUE(fs::is_directory(rookery()));
    EXPECT_FALSE(find_perch_by_parent_pid().has_value());
}

TEST_F(PerchLookupTest, ParentPidLookupSkipsPsycheAndUnreadyPerches) {
    const auto host = our_host_pid();
    perch("other", lookup_record("other", "live", "s", host + 1));
    perch("a-psyche", lookup_record("a-psyche", "psyche", "s", host));
    perch("down", lookup_record("down", "live", "s", host), false);
    EXPECT_FALSE(find_perch_by_parent_pid().has_value());

    perch("mine", lookup_record("mine", "live", "s", host));
    EXPECT_EQ(find_perch_by_parent_pid(), "mine");
}

// The lookups by the host process parse a record only when its raw text can
// name that process; every form in which the full reader finds it must still
// be found, and pids that merely share its digits must not be taken.
TEST_F(PerchLookupTest, ParentPidLookupFindsEveryFormTheReaderAccepts) {
    const auto host = std::to_string(our_host_pid());
    const std::string head =
        R"({"rook_id":"p","started":"2026-01-01 10:00:00 PST","mode":"listen","pid":4242,)"
        R"("session_id":"s","state":"live")";
    struct Case {
        std::string text;
        bool owned;
    };
    const Case cases[] = {
        {head + ",\"parent_pid\":" + host + "}", true},
        {head + ",\"parent_pid\": " + host + "}", true},
        {head + ",\"parent_pid\" :" + host + "}", true},
        {head + ",\"parent_pid\":\n" + host + "}", true},
        {head + ",\"parent_pid\":1" + host + "}", false},
        {head + ",\"parent_pid\":" + host + "1}", false},
        {head + ",\"parent_pid\":" + host + ".0}", false},
        {head + ",\"parent_pid\":null,\"x\":" + host + "}", false},
        {head + ",\"cwd\":\"/" + host + "\",\"parent_pid\":1}", false},
        {head + ",\"x\":{\"parent_pid\":1},\"parent_pid\":" + host + "}", true},
        {head + ",\"parent_\\u0070id\":" + host + "}", true},
    };
    for (const auto& c : cases) {
        fs::remove_all(rookery());
        perch("p", c.text);
        EXPECT_EQ(find_perch_by_parent_pid().has_value(), c.owned) << c.text;
        EXPECT_EQ(find_own_perch(std::nullopt).has_value(), c.owned) << c.text;
    }
}

TEST_F(PerchLookupTest, SessionLookupScansThenUsesTheCache) {
    perch("a", lookup_record("a", "listener", "sess-a"));
    perch("b", lookup_record("b", "live", "sess-b"));
    EXPECT_EQ(find_perch_by_session("sess-b"), "b");
    const auto cache = read_file(rookery() / ".session-cache");
    EXPECT_NE(cache.find("sess-b"), std::string::npos);

    // A cache entry is only believed while the record still holds the id.
    write_file(rookery() / ".session-cache", R"({"sess-a":"b","sess-x":"../escape"})");
    EXPECT_EQ(find_perch_by_session("sess-a"), "a");
    EXPECT_FALSE(find_perch_by_session("sess-x").has_value());
}

TEST_F(PerchLookupTest, SessionLookupFallsBackToParentPidAndPatchesRecord) {
    const auto host = our_host_pid();
    // An unknown key and the key order survive the patch.
    perch("mine", R"({"rook_id":"mine","started":"t","mode":"listen","pid":"BUSY",)"
                  R"("session_id":"old","extra":[1,2],"state":"live","parent_pid":)" +
                      std::to_string(host) + "}");
    EXPECT_EQ(find_perch_by_session("new-session"), "mine");
    EXPECT_EQ(read_file(rookery() / "mine" / "info.json"),
              R"({"rook_id":"mine","started":"t","mode":"listen","pid":"BUSY",)"
              R"("session_id":"new-session","extra":[1,2],"state":"live","parent_pid":)" +
                  std::to_string(host) + "}");
    // Now found by session id, also from another process's point of view.
    EXPECT_EQ(find_own_perch("new-session"), "mine");
}

TEST_F(PerchLookupTest, PatchIgnoresMissingOrMalformedRecords) {
    patch_session_id("ghost", "s");
    EXPECT_FALSE(fs::exists(rookery() / "ghost" / "info.json"));
    perch("bad", "{not json");
    patch_session_id("bad", "s");
    EXPECT_EQ(read_file(rookery() / "bad" / "info.json"), "{not json");
    patch_session_id("../outside", "s");
    EXPECT_FALSE(fs::exists(home() / "outside"));
    // A record that already holds the session keeps its bytes and its file.
    const std::string spaced = R"({ "rook_id": "same", "started": "t", "mode": "listen", )"
                               R"("pid": 7, "session_id": "s", "state": "listener" })";
    perch("same", spaced);
    struct stat st_before {};
    ASSERT_EQ(::stat((rookery() / "same" / "info.json").c_str(), &st_before), 0);
    patch_session_id("same", "s");
    struct stat st_after {};
    ASSERT_EQ(::stat((rookery() / "same" / "info.json").c_str(), &st_after), 0);
    EXPECT_EQ(read_file(rookery() / "same" / "info.json"), spaced);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino);
}

TEST_F(PerchLookupTest, OwnPerchPrefersSessionMatchAndChangesNoRecord) {
    const auto host = our_host_pid();
    perch("by-parent", lookup_record("by-parent", "listener", "other", host));
    perch("by-session", lookup_record("by-session", "listener", "s-1"));
    const auto before = read_file(rookery() / "by-parent" / "info.json");

    EXPECT_EQ(find_own_perch("s-1"), "by-session");
    EXPECT_EQ(find_own_perch("s-unknown"), "by-parent");
    EXPECT_EQ(find_own_perch(std::nullopt), "by-parent");
    EXPECT_EQ(read_file(rookery() / "by-parent" / "info.json"), before);

    // Cached: the same answer again, and a stale entry is rechecked.
    EXPECT_EQ(find_own_perch("s-unknown"), "by-parent");
    fs::remove(rookery() / "by-parent" / "ready");
    EXPECT_FALSE(find_own_perch("s-unknown").has_value());
}

TEST_F(PerchLookupTest, OwnPerchFindsARecordThatEscapesItsSessionId) {
    // The scan skips records whose raw text cannot hold the session id; an
    // escape in the text must not hide a match.
    perch("plain", lookup_record("plain", "listener", "other"));
    perch("escaped", R"({"rook_id":"escaped","started":"t","mode":"listen","pid":1,)"
                     R"("session_id":"s\u002d9","state":"listener"})");
    EXPECT_EQ(find_own_perch("s-9"), "escaped");
}

TEST_F(PerchLookupTest, SessionOwningNoPerchIsRememberedUntilTheRookeryChanges) {
    perch("a", lookup_record("a", "listener", "sess-a"));
    perch("b", lookup_record("b", "listener", "sess-b"));
    EXPECT_FALSE(find_own_perch("s-none").has_value());
    const auto cache = read_file(rookery() / ".session-cache");
    EXPECT_NE(cache.find(R"("s-none":{"none":")"), std::string::npos) << cache;
    EXPECT_FALSE(find_own_perch("s-none").has_value());
    // Spool traffic of another perch leaves the answer standing.
    write_file(rookery() / "a" / ".has-messages", "");
    EXPECT_FALSE(find_own_perch("s-none").has_value());

    // A record rewritten to hold the session makes it the session's perch.
    ASSERT_TRUE(write_perch_record("b", lookup_record("b", "listener", "s-none")));
    EXPECT_EQ(find_own_perch("s-none"), "b");

    // A perch set up for the session after it was found to own none.
    EXPECT_FALSE(find_own_perch("s-late").has_value());
    perch("late", lookup_record("late", "listener", "s-late"));
    EXPECT_EQ(find_own_perch("s-late"), "late");

    // A perch taken down and brought up again.
    perch("back", lookup_record("back", "listener", "s-back"), false);
    EXPECT_FALSE(find_own_perch("s-back").has_value());
    write_file(rookery() / "back" / "ready", "");
    EXPECT_EQ(find_own_perch("s-back"), "back");

    // A perch owned through the calling assistant process, set up later.
    EXPECT_FALSE(find_own_perch("s-parent").has_value());
    perch("mine", lookup_record("mine", "live", "other", our_host_pid()));
    EXPECT_EQ(find_own_perch("s-parent"), "mine");
}

// The remembered "owns none" examines the rookery's mark of record changes,
// and the `ready` only of the down perches whose record names the session
// or its process: every change the program makes that could give the
// session a perch is seen, and other perches coming up leave the answer
// standing without a scan.
TEST_F(PerchLookupTest, OwningNoneSeesEveryChangeThatCouldGiveAPerch) {
    const auto host = our_host_pid();
    const auto cache_file = rookery() / ".session-cache";
    struct Case {
        const char* label;
        std::function<void()> change;
        std::optional<std::string> owner;
    };
    const std::vector<Case> cases = {
        {"a record rewritten in place, same size, naming the session, the change noted",
         [&] {
             // Same length as "sess-x1", as a listener rewrites its record.
             const auto info = rookery() / "x" / "info.json";
             const std::string text = lookup_record("x", "listener", "s-owner");
             const int fd = ::open(info.c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0),
                       static_cast<ssize_t>(text.size()));
             ::close(fd);
             note_record_change(rookery());
         },
         "x"},
        {"a perch directory made by other means, its record naming the session",
         [&] { write_file(rookery() / "copied" / "info.json",
                          lookup_record("copied", "listener", "s-owner"));
               write_file(rookery() / "copied" / "ready", ""); },
         "copied"},
        {"a down perch naming the session comes up",
         [&] { write_file(rookery() / "down-mine" / "ready", ""); }, "down-mine"},
        {"a down perch of the session's process comes up",
         [&] { write_file(rookery() / "down-host" / "ready", ""); }, "down-host"},
        {"a ready that is a dangling link counts as up",
         [&] { fs::create_symlink("nowhere", rookery() / "down-mine" / "ready"); }, "down-mine"},
        {"a perch removed and set up again for the session",
         [&] {
             fs::remove_all(rookery() / "x");
             perch("x", lookup_record("x", "listener", "s-owner"));
         },
         "x"},
        {"a new perch for the session",
         [&] { perch("new", lookup_record("new", "live", "s-owner")); }, "new"},
        {"a psyche perch naming the session comes up",
         [&] { write_file(rookery() / "psyche" / "ready", ""); }, std::nullopt},
        {"a down perch of another session comes up",
         [&] { write_file(rookery() / "down-other" / "ready", ""); }, std::nullopt},
        {"a perch taken down", [&] { fs::remove(rookery() / "x" / "ready"); }, std::nullopt},
        {"messages for a perch", [&] { write_file(rookery() / "x" / ".has-messages", ""); },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(rookery());
        perch("x", lookup_record("x", "listener", "sess-x1"));
        perch("down-mine", lookup_record("down-mine", "listener", "s-owner"), false);
        perch("down-host", lookup_record("down-host", "listener", "other", host), false);
        perch("down-other", lookup_record("down-other", "listener", "other"), false);
        perch("psyche", lookup_record("psyche", "psyche", "s-owner"), false);

        EXPECT_FALSE(find_own_perch("s-owner").has_value());
        const auto remembered = read_file(cache_file);
        ASSERT_NE(remembered.find(R"("s-owner":{"none":")"), std::string::npos) << remembered;
        // Remembered: the next lookup reads no record and writes nothing.
        EXPECT_FALSE(find_own_perch("s-owner").has_value());
        EXPECT_EQ(read_file(cache_file), remembered);

        c.change();
        EXPECT_EQ(find_own_perch("s-owner"), c.owner);
        if (!c.owner) {
            EXPECT_EQ(read_file(cache_file), remembered);
        }
    }
}

// A record changed by other means than the program's (by hand, say) leaves
// the rookery's mark as it was: the remembered answer stands until it
// lapses.
TEST_F(PerchLookupTest, OwningNoneLapsesForChangesMadeByHand) {
    perch("x", lookup_record("x", "listener", "sess-x1"));
    EXPECT_FALSE(find_own_perch("s-owner").has_value());
    write_file(rookery() / "x" / "info.json", lookup_record("x", "listener", "s-owner"));
    EXPECT_FALSE(find_own_perch("s-owner").has_value());
    test::ScopedEnv lapse("ROOK_TEST_KEPT_ANSWER_SECS", "0");
    EXPECT_EQ(find_own_perch("s-owner"), "x");
}

// A session that many down perches name is not remembered as owning none:
// its stamp would have to list them all.
TEST_F(PerchLookupTest, OwningNoneIsNotRememberedPastTheWatchLimit) {
    for (int i = 0; i < 17; ++i) {
        const std::string id = "old" + std::to_string(i);
        perch(id, lookup_record(id, "listener", "s-many"), false);
    }
    EXPECT_FALSE(find_own_perch("s-many").has_value());
    EXPECT_FALSE(fs::exists(rookery() / ".session-cache"));
    fs::remove_all(rookery() / "old0");
    EXPECT_FALSE(find_own_perch("s-many").has_value());
    EXPECT_NE(read_file(rookery() / ".session-cache").find(R"("s-many":{"none":")"),
              std::string::npos);
    write_file(rookery() / "old1" / "ready", "");
    EXPECT_EQ(find_own_perch("s-many"), "old1");
}

TEST_F(PerchLookupTest, ClearSessionCacheIgnoresMissingFile) {
    clear_session_cache();
    write_file(rookery() / ".session-cache", "{}");
    clear_session_cache();
    EXPECT_FALSE(fs::exists(rookery() / ".session-cache"));
}

}  // namespace
}  // namespace rook
