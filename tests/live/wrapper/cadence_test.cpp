/*
 * Tests when an echo commune is due, which depends on the age of a sentinel file, and how the
 * process for it is started. The window is a parameter, so a window of 0s makes any existing
 * sentinel due without waiting. For the starting tests the executable is a shell script that
 * writes its arguments to a file, which lets a test compare the exact argv. The due path removes
 * the sentinel and takes the session from the Self's record, while the force path gets the session
 * from its caller and leaves the sentinel alone.
 */
#include "live/wrapper/cadence.h"

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "hooks/hook_idle.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;
using wrapper::EchoFireDecision;
using Kind = wrapper::EchoFireDecision::Kind;

// Has the UUID shape that the due path demands of a session before it starts anything.
constexpr const char* kCadenceSession = "0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab";

class Cadence : public TempHomeTest {
  protected:
    fs::path sentinel() const { return more_done_path("self"); }
    // Only the existence and age of the file count, so it is written empty.
    void write_sentinel() {
        fs::create_directories(perch_dir("self"));
        write_file(sentinel(), "");
    }
};

TEST_F(Cadence, DecisionFollowsTheSentinelsLife) {
    const wrapper::Age window = 900s;
    EXPECT_EQ(wrapper::decision(sentinel(), window).kind, Kind::SkipNoSentinel);
    EXPECT_FALSE(wrapper::should_fire(sentinel(), window));
    // A missing sentinel is not an infinitely old one: even a zero window does not fire.
    EXPECT_FALSE(wrapper::should_fire(sentinel(), 0s));

    write_sentinel();
    const auto age = wrapper::sentinel_age(sentinel());
    ASSERT_TRUE(age);
    EXPECT_LT(*age, 300s);
    const auto fresh = wrapper::decision(sentinel(), window);
    ASSERT_EQ(fresh.kind, Kind::SkipSentinelFresh);
    // The remaining time is the window less the age, so a sentinel one second old leaves 899s. The
    // upper bound is inclusive because the age may still be zero.
    EXPECT_GT(fresh.remaining, 0s);
    EXPECT_LE(fresh.remaining, window);
    EXPECT_TRUE(fresh.describe().starts_with("SkipSentinelFresh(remaining=")) << fresh.describe();
    EXPECT_FALSE(wrapper::should_fire(sentinel(), window));
    // The same file is fresh for 900s and due for 0s, so no test has to wait for it to age.
    EXPECT_TRUE(wrapper::should_fire(sentinel(), 0s));
    EXPECT_EQ(wrapper::decision(sentinel(), 0s).describe(), "Fire");

    // Removing and rewriting the file shows that nothing is remembered between calls; the file
    // alone decides.
    fs::remove(sentinel());
    EXPECT_FALSE(wrapper::should_fire(sentinel(), 0s));
    write_sentinel();
    EXPECT_FALSE(wrapper::should_fire(sentinel(), window));
    EXPECT_TRUE(wrapper::should_fire(sentinel(), 0s));
}

TEST(FreshSentinelOverride, RemainingSecondsWithAFloor) {
    struct Case {
        wrapper::Age remaining;
        std::uint64_t secs;
    };
    // Part of a second rounds up, so the next poll does not end before the sentinel is due: 299.2s
    // gives 300. Anything below a minute is raised to 60, even 1ns.
    const Case cases[] = {
        {60s, 60}, {1s, 60}, {300s, 300}, {1ns, 60}, {299s + 200ms, 300}, {900s, 900}, {61s, 61},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrapper::fresh_sentinel_override(c.remaining), c.secs) << c.remaining.count();
    }
}

TEST(BuildInnerArgv, FlagsBeforeTheThreeValues) {
    struct Case {
        bool force, forward;
        std::vector<std::string> argv;
    };
    // The order is fixed: --force, then --forward-to-self, then the session, Self and Psyche ids,
    // which have no names of their own and are told apart by position.
    const Case cases[] = {
        {false, false, {"_echo-commune", "uuid-c", "self-c", "psyche-c"}},
        {true,
         true,
         {"_echo-commune", "--force", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
        {true, false, {"_echo-commune", "--force", "uuid-c", "self-c", "psyche-c"}},
        {false, true, {"_echo-commune", "--forward-to-self", "uuid-c", "self-c", "psyche-c"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wrapper::build_inner_argv("uuid-c", "self-c", "psyche-c", c.force, c.forward),
                  c.argv);
    }
}

TEST(EchoWindow, TestOverrideOnlyWhenSet) {
    {
        ScopedEnv unset("ROOK_TEST_ECHO_WINDOW_SECS", std::nullopt);
        EXPECT_EQ(wrapper::echo_commune_window(), 900s);
    }
    {
        // Text that is not a number falls back to the default. Reading it as zero would make every
        // sentinel due at once.
        ScopedEnv bad("ROOK_TEST_ECHO_WINDOW_SECS", "soon");
        EXPECT_EQ(wrapper::echo_commune_window(), 900s);
    }
    ScopedEnv two("ROOK_TEST_ECHO_WINDOW_SECS", "2");
    EXPECT_EQ(wrapper::echo_commune_window(), 2s);
}

// The cadence and force path start the executable detached; a stand-in
// records the arguments it was started with.
class CadenceSpawn : public Cadence {
  protected:
    CadenceSpawn() {
        // The script writes one argument per line to a .tmp name and then moves it into place.
        // started() waits only for the file to exist, so without the move it could read half a
        // list.
        write_file(exe_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                             out_.string() + ".tmp\"\nmv \"" + out_.string() + ".tmp\" \"" +
                             out_.string() + "\"\n");
        fs::permissions(exe_, fs::perms::owner_all);
        spawner_.self_id = "self";
        spawner_.psyche_id = "self-psyche";
        spawner_.exe = exe_;
        spawner_.log = [this](const std::string& line) { log_.push_back(line); };
    }
    // Writes the Self's info record directly; the due path looks up the session there.
    void self_record(const std::string& session) {
        fs::create_directories(perch_dir("self"));
        write_file(info_file("self"), InfoJson::create("self", "listen", 1, session,
                                                       PerchState::Live, std::nullopt, std::nullopt)
                                          .to_json());
    }
    // Gives nullopt if no output appears in time, so a comparison with the expected argv fails
    // instead of reading a missing file.
    std::optional<std::string> started() {
        if (!wait_until([&] { return fs::exists(out_); })) return std::nullopt;
        return read_file(out_);
    }

    fs::path exe_ = home() / "fake-rook";
    fs::path out_ = home() / "argv";
    wrapper::EchoSpawner spawner_;
    std::vector<std::string> log_;
};

TEST_F(CadenceSpawn, ADueSentinelIsRemovedAndFiresForTheSelfsSession) {
    self_record(kCadenceSession);
    write_sentinel();
    // No value means that the next poll keeps its usual length; only a fresh sentinel returns
    // seconds.
    EXPECT_EQ(spawner_.fire_echo_commune_if_due(0s), std::nullopt);
    // Removing the sentinel keeps one sentinel from firing again at the next poll.
    EXPECT_FALSE(fs::exists(sentinel()));
    EXPECT_EQ(started(),
              std::string("_echo-commune\n") + kCadenceSession + "\nself\nself-psyche\n");
}

TEST_F(CadenceSpawn, AFreshSentinelShortensTheNextPoll) {
    self_record(kCadenceSession);
    write_sentinel();
    const auto secs = spawner_.fire_echo_commune_if_due(900s);
    ASSERT_TRUE(secs);
    EXPECT_GE(*secs, 60u);
    EXPECT_LE(*secs, 900u);
    EXPECT_TRUE(fs::exists(sentinel()));
    fs::remove(sentinel());
    EXPECT_EQ(spawner_.fire_echo_commune_if_due(900s), std::nullopt);
    EXPECT_FALSE(fs::exists(out_));
}

TEST_F(CadenceSpawn, NoSessionOfTheHostsShapeStartsNothing) {
    // An empty session, one that would be taken for a flag in the argv, and one of the wrong
    // shape.
    for (const std::string session : {"", "--forward-to-self", "sess-1"}) {
        self_record(session);
        write_sentinel();
        EXPECT_EQ(spawner_.fire_echo_commune_if_due(0s), std::nullopt);
        // The sentinel is used up even though nothing starts, so the same failure does not return
        // at every poll.
        EXPECT_FALSE(fs::exists(sentinel())) << session;
    }
    // The record still holds "sess-1" from the last round, so the lookup itself refuses it.
    EXPECT_EQ(wrapper::self_session_for_echo("self"), std::nullopt);
    ASSERT_FALSE(log_.empty());
    EXPECT_NE(log_.back().find("no session id"), std::string::npos);
    for (const auto& line : log_) EXPECT_EQ(line.find("spawned"), std::string::npos) << line;
}

TEST_F(CadenceSpawn, TheForcePathLogsItsSourceAndPassesTheFlags) {
    // No Self record is written here, as the force path uses the session it is given.
    write_sentinel();
    spawner_.fire_echo_commune_force(kCadenceSession, false, "compact");
    EXPECT_EQ(started(),
              std::string("_echo-commune\n--force\n") + kCadenceSession + "\nself\nself-psyche\n");
    ASSERT_FALSE(log_.empty());
    // The source appears in the log only; it is not among the arguments.
    EXPECT_EQ(log_.front(), std::string("[FIRE-EC] spawning _echo-commune --force prior_session=") +
                                kCadenceSession + " forward_to_self=false source=compact");
    EXPECT_TRUE(fs::exists(sentinel()));  // untouched

    // Otherwise started() would find the output of the first run and return at once.
    fs::remove(out_);
    spawner_.fire_echo_commune_force(kCadenceSession, true, "clear");
    EXPECT_EQ(started(), std::string("_echo-commune\n--force\n--forward-to-self\n") +
                             kCadenceSession + "\nself\nself-psyche\n");
}

}  // namespace
}  // namespace rook::test
