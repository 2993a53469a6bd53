/*
 * Tests the supervision of Psyche perches from end to end: reading a PSYCHE_DEAD line, judging
 * whether a Psyche looks dead, the touch loop that spools reports to a Spine, and the Spine loop
 * that acts on them. The fixture sets up perches in a temporary home and can start a fake wrapper
 * process, which makes a Psyche count as alive. Each loop runs in a thread of its own and stops
 * when its ready file is removed, so a test removes that file before it joins. Results are read
 * back from the spool, the ready files and the Spine's log.
 */
#include "live/spine.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "live/live_support.h"
#include "live/wrapper_process.h"
#include "messaging/setup.h"
#include "platform/host.h"
#include "platform/process_guard.h"
#include "platform/spawn.h"
#include "support/msg_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

TEST(ExtractPsycheDeadId, ReadsTheBareAndTheEventForm) {
    // The marker is case-sensitive and includes the blank after the colon. The id runs to the end
    // of the line or to the next tag and is trimmed, U+00A0 included. What remains must be a valid
    // id as a whole: "alpha psyche" gives nothing, not "alpha".
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
        {"<EVENT type=\"msg\" from=\"sp-touch\">PSYCHE_DEAD: alpha-psyche</EVENT>", "alpha-psyche"},
        {"PSYCHE_DEAD: ", std::nullopt},
        {"PSYCHE_DEAD:    \n", std::nullopt},
        {"<EVENT type=\"msg\" from=\"x\">hello world</EVENT>", std::nullopt},
        {"PSYCHE_DEAD:alpha-psyche", std::nullopt},
        {"PSYCHE_DEAD: alpha-psyche\r\n", "alpha-psyche"},
        {"PSYCHE_DEAD: \t alpha_1-psyche \xC2\xA0\n", "alpha_1-psyche"},
        {"PSYCHE_DEAD: alpha psyche", std::nullopt},
        {"PSYCHE_DEAD: ../etc/passwd", std::nullopt},
        {"psyche_dead: alpha", std::nullopt},
        // Only the first marker counts.
        {"PSYCHE_DEAD: bad/id PSYCHE_DEAD: good", std::nullopt},
        {"noise PSYCHE_DEAD: first\nPSYCHE_DEAD: second", "first"},
        // No length limit here.
        {"PSYCHE_DEAD: " + std::string(100, 'a'), std::string(100, 'a')},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(extract_psyche_dead_id(text), expected) << text;
    }
}

class SupervisionTest : public test::TempHomeTest {
  protected:
    void perch(const std::string& id, PerchState state, const char* mode) {
        ASSERT_TRUE(setup_perch(PerchSetup{id, mode, state, 1, {}}));
    }

    // A running fake wrapper for `self_id` (its psyche perch must be up).
    std::uint32_t start_wrapper(const std::string& self_id) {
        auto started = platform::start_detached(
            program_.path(), {"_psyche-wrapper", self_id, "1200", "1", "n"},
            {{"FAKE_WRAPPER_STATE", "never"}}, platform::EnvMode::Overlay);
        // ASSERT macros need a void function, so a failed start is recorded with EXPECT and handed
        // on as pid 0, which callers check for.
        EXPECT_TRUE(started);
        if (!started) return 0;
        const std::uint32_t pid = started.value();
        // The spawn returns before the wrapper can be recognised. Without this wait a test could
        // still see the Psyche as dead. Tests that start a wrapper end it with end_psyche_wrapper
        // as their last step.
        EXPECT_TRUE(test::wait_until([&] { return psyche_wrapper_running(self_id); }));
        return pid;
    }

    // Peeking leaves the rows in place, so the same rows can be read again. A spool that cannot be
    // read gives an empty list, just like an empty one, which lets a test poll here before the
    // first message arrives.
    std::vector<std::string> spooled(const std::string& id) {
        std::vector<std::string> bodies;
        if (auto rows = peek_all(id, rookery_dir())) {
            for (const auto& row : rows.value()) bodies.push_back(row.body);
        }
        return bodies;
    }

    test::FakeWrapperProgram program_;
    // Short intervals keep the tests quick and let a pause of 400 ms span several scans.
    const SupervisionTiming fast_{std::chrono::milliseconds(50), std::chrono::milliseconds(50)};
};

TEST_F(SupervisionTest, DeadIsAReadyPsycheWithoutListenerOrWrapper) {
    perch("dead-psyche", PerchState::Psyche, "psyche");
    perch("alive-psyche", PerchState::Psyche, "psyche");
    perch("down-psyche", PerchState::Psyche, "psyche");
    // A perch without its ready file is down, which is not the same as dead: there is nothing left
    // to report or stop.
    fs::remove(ready_file("down-psyche"));
    // The wrapper is looked up by the Self id, so "alive" here covers the perch "alive-psyche".
    ASSERT_NE(start_wrapper("alive"), 0u);

    EXPECT_TRUE(psyche_looks_dead("dead-psyche"));
    EXPECT_FALSE(psyche_looks_dead("alive-psyche"));
    EXPECT_FALSE(psyche_looks_dead("down-psyche"));
    EXPECT_FALSE(psyche_looks_dead("dead"));           // no psyche id
    EXPECT_FALSE(psyche_looks_dead("-psyche"));        // no Self before it
    EXPECT_FALSE(psyche_looks_dead("../dead-psyche"));  // refused id

    // Every Psyche id `live start` makes is supervised: a Self id of 64
    // characters gives one of 71.
    const std::string longest = std::string(64, 'l') + "-psyche";
    perch(longest, PerchState::Psyche, "psyche");
    EXPECT_TRUE(psyche_looks_dead(longest));
    EXPECT_FALSE(psyche_looks_dead("l" + longest));  // its Self id is too long
    (void)end_psyche_wrapper("alive");
}

// A `poll` of the Psyche's id is a listener only in this home tree: one
// of another home tree (another TYX_HOME) proves nothing here.
TEST_F(SupervisionTest, OnlyAListenerOfThisHomeTreeKeepsAPsycheAlive) {
    perch("far-psyche", PerchState::Psyche, "psyche");
    // The built program under this test program's file name, so that the
    // pid guard takes its processes for this program's.
    test::TempDir other;
    const fs::path program = other.path() / platform::current_exe().filename();
    fs::create_symlink(test::rook_binary(), program);
    const auto match = platform::command_with_arg("poll", "far-psyche");
    {
        test::BackgroundProcess::Options elsewhere;
        elsewhere.env["TYX_HOME"] = (other.path() / "home").string();
        test::BackgroundProcess poll(program, {"poll", "far-psyche"}, elsewhere);
        // Without this wait the next check could pass merely because the poll had not started yet.
        ASSERT_TRUE(test::wait_until([&] { return !platform::find_this_program(match).empty(); }));
        EXPECT_TRUE(psyche_looks_dead("far-psyche"));
    }
    // The first poll ends with its scope. Once no match is left, only the listener started below
    // can make the Psyche look alive.
    ASSERT_TRUE(test::wait_until([&] { return platform::find_this_program(match).empty(); }));
    // Empty options set no other TYX_HOME, so this poll runs in the home of the test.
    test::BackgroundProcess poll(program, {"poll", "far-psyche"}, {});
    // Alive once the listener has published itself (its note or registry
    // row), a moment after its process starts.
    EXPECT_TRUE(test::wait_until([&] { return !psyche_looks_dead("far-psyche"); }));
}

TEST_F(SupervisionTest, TouchReportsEachDeadPsycheOnceAndEndsWithItsReady) {
    perch("sp", PerchState::Spine, "spine");
    perch("dead-psyche", PerchState::Psyche, "psyche");
    perch("alive-psyche", PerchState::Psyche, "psyche");
    // A Live perch with no listener: it must not be reported, since its id is not that of a
    // Psyche.
    perch("self", PerchState::Live, "live");
    ASSERT_NE(start_wrapper("alive"), 0u);

    std::thread touch([&] { run_touch_loop("sp", "sp-touch", fast_); });
    ASSERT_TRUE(test::wait_until([&] { return !spooled("sp").empty(); }));
    // Several more scans: still one report.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready_file("sp-touch")); }));
    // The absence of a second report cannot be waited for, so the test sleeps: 400 ms at 50 ms a
    // scan leaves room for about eight more.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    // Comparing the whole list also shows that neither alive-psyche nor self was reported.
    EXPECT_EQ(spooled("sp"), std::vector<std::string>{"PSYCHE_DEAD: dead-psyche"});
    auto rows = peek_all("sp", rookery_dir());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value().at(0).from_id, "sp-touch");

    // This is the stop signal for the loop; without it the join would not return.
    fs::remove(ready_file("sp-touch"));
    touch.join();
    (void)end_psyche_wrapper("alive");
}

TEST_F(SupervisionTest, SpineActsOnlyOnReportsThatCheckOut) {
    perch("dead-psyche", PerchState::Psyche, "psyche");
    perch("alive-psyche", PerchState::Psyche, "psyche");
    perch("notpsyche", PerchState::Live, "live");
    perch("sp", PerchState::Spine, "spine");
    ASSERT_NE(start_wrapper("alive"), 0u);
    // The one valid report comes last. Rows are handled in spool order, so once dead-psyche has
    // been stopped the four before it have been dealt with, and the checks that nothing happened
    // to them mean something.
    const std::pair<const char*, const char*> reports[] = {
        {"anyone", "PSYCHE_DEAD: alive-psyche"},
        {"anyone", "PSYCHE_DEAD: notpsyche"},
        {"anyone", "PSYCHE_DEAD: ../x-psyche"},
        {"anyone", "hello"},
        {"sp-touch", "PSYCHE_DEAD: dead-psyche"},
    };
    for (const auto& [from, body] : reports) ASSERT_TRUE(spool_message("sp", from, body, rookery_dir()));

    // Touch is a program that ends at once: the Spine runs on without it.
    std::thread spine([&] { run_spine_loop("sp", "sp-touch", "/bin/true", fast_); });
    // The ready file goes before the line is logged: wait for both.
    const fs::path log_file = home() / "status" / "spine-sp.log";
    ASSERT_TRUE(test::wait_until([&] {
        return !fs::exists(ready_file("dead-psyche")) &&
               read_file(log_file).find("soft-stopped dead-psyche") != std::string::npos;
    }));
    // A report is only a hint. The Spine checks the perch itself, so a Psyche with a running
    // wrapper and a perch that is no Psyche both stay up.
    EXPECT_TRUE(fs::exists(ready_file("alive-psyche")));
    EXPECT_TRUE(fs::exists(ready_file("notpsyche")));
    const std::string log = read_file(log_file);
    EXPECT_NE(log.find("soft-stopped dead-psyche (wrapper dead; reported by sp-touch)"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("ignored dead-psyche report for alive-psyche"), std::string::npos) << log;
    EXPECT_NE(log.find("ignored dead-psyche report for notpsyche"), std::string::npos) << log;
    // This id is already refused when the message is read, so it does not get as far as an
    // "ignored" line and its text stays out of the log.
    EXPECT_EQ(log.find("../x-psyche"), std::string::npos) << log;

    fs::remove(ready_file("sp"));
    spine.join();
    (void)end_psyche_wrapper("alive");
}

TEST_F(SupervisionTest, ALinkInPlaceOfTheSpineLogIsNotWrittenThrough) {
    perch("dead-psyche", PerchState::Psyche, "psyche");
    perch("sp", PerchState::Spine, "spine");
    const fs::path victim = home() / "victim";
    test::write_file(victim, "precious\n");
    const fs::path log = home() / "status" / "spine-sp.log";
    // The link has to be in place before the Spine first opens its log, so the test makes the
    // directory itself.
    fs::create_directories(log.parent_path());
    fs::create_symlink(victim, log);
    ASSERT_TRUE(spool_message("sp", "sp-touch", "PSYCHE_DEAD: dead-psyche", rookery_dir()));

    std::thread spine([&] { run_spine_loop("sp", "sp-touch", "/bin/true", fast_); });
    // Only the ready file can be awaited here, as no log line will appear. That it goes away shows
    // that the Spine does its work even when it cannot log.
    ASSERT_TRUE(test::wait_until([&] { return !fs::exists(ready_file("dead-psyche")); }));
    fs::remove(ready_file("sp"));
    spine.join();
    // Read after the join, when the loop can no longer write.
    EXPECT_EQ(read_file(victim), "precious\n");
    // The link is left as it was, not replaced by a fresh log file.
    EXPECT_TRUE(fs::is_symlink(log));
}

}  // namespace
}  // namespace rook
