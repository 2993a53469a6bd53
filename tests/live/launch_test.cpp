/*
 * Runs real launches of a live agent against a fake wrapper program and checks everything a launch
 * leaves behind. A launch picks the generation, starts the wrapper, writes its pid file, the
 * perches and the status record, then waits for the wrapper to publish its session before adding a
 * boot row to the session log. The fake's behaviour is chosen through environment variables that
 * the child inherits. Since the wrapper is a separate process, its effects are awaited, and each
 * test must see that it ends. Moving old logs is also tested on its own.
 */
#include "live/launch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/home/agent_ids.h"
#include "common/home/paths.h"
#include "common/process/process.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/records/types.h"
#include "common/tracked/seed.h"
#include "common/tracked/sessions.h"
#include "live/context/status.h"
#include "live/live_support.h"
#include "live/wrapper_process.h"
#include "platform/pid.h"
#include "support/msg_support.h"

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;
using test::git_in;

// The session the boot rows are expected to carry. It also serves as the content of a leftover
// state, so a wrongly accepted leftover would look like a genuine session.
constexpr const char* kLaunchUuid = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";

class LaunchTest : public test::TrackedTest {
  protected:
    // The launch stamps its records with the project it runs in: here the
    // test's own working directory, made a repository with one commit.
    LaunchTest() {
        git_in(fs::current_path(), {"init", "-q"});
        test::git_commit_empty(fs::current_path(), "first");
    }
    ~LaunchTest() override {
        // Stops wrappers that a failed assertion left running. Only these two ids are covered, so
        // a test that launches under another id has to end that wrapper itself.
        for (const char* id : {"alpha", "beta"}) (void)end_psyche_wrapper(id);
    }

    // The program and the ids file are set explicitly, so the launch starts the fake and records
    // its ids in the test's temporary directory.
    LaunchRequest request(const std::string& id = "alpha") const {
        LaunchRequest r;
        r.self_id = id;
        r.wrapper_program = program_.path();
        r.agent_ids_file = work_.path() / ".claude" / "LIVE_AGENT_IDS.json";
        return r;
    }

    // The launch with the fake wrapper in `mode`; standard error in `err`.
    Result<Launched> launch(const std::string& mode, std::string& err,
                            const LaunchRequest& r) {
        // The variables must be set before the launch, because the wrapper takes its environment
        // at the moment it is started.
        test::ScopedEnv state("FAKE_WRAPPER_STATE", mode);
        test::ScopedEnv record("FAKE_WRAPPER_RECORD", record_file().string());
        test::ScopedEnv delay("FAKE_WRAPPER_DELAY_MS", "300");
        testing::internal::CaptureStderr();
        auto launched = launch_live_agent(r);
        err = testing::internal::GetCapturedStderr();
        return launched;
    }
    Result<Launched> launch(const std::string& mode, std::string& err) {
        return launch(mode, err, request());
    }

    fs::path record_file() const { return work_.path() / "record.txt"; }
    fs::path sessions_log(const std::string& id = "alpha") const {
        return agent_dir(id) / "sessions.log";
    }

    test::FakeWrapperProgram program_;
    test::TempDir work_;
};

TEST_F(LaunchTest, StartsTheWrapperAndRecordsEverythingOfTheLaunch) {
    std::string err;
    auto launched = launch("now", err);
    ASSERT_TRUE(launched) << launched.error();
    const Launched& l = launched.value();
    EXPECT_EQ(l.generation, 1u);
    // A search limited to position 0 is a prefix test. The rest of the name varies between runs,
    // so only its length is checked: 15 characters of prefix and 5 more make 20.
    EXPECT_EQ(l.session_name.rfind("alpha-psyche-1-", 0), 0u) << l.session_name;
    EXPECT_EQ(l.session_name.size(), std::string("alpha-psyche-1-00-00").size());

    // The wrapper's command line, and the environment it inherits.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(record_file()); }));
    // The wrapper writes this file from its own process, which is why it is awaited before being
    // read.
    const auto lines = test::text_lines(read_file(record_file()));
    const std::vector<std::string> args(lines.begin(), lines.begin() + 5);
    EXPECT_EQ(args, (std::vector<std::string>{"arg:_psyche-wrapper", "arg:alpha", "arg:1200",
                                              "arg:1", "arg:" + l.session_name}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "env:TYX_HOME=" + home().string()),
              lines.end());

    // Pid file and Psyche record name the wrapper; both perches are up.
    EXPECT_EQ(read_file(psyche_wrapper_pid_file("alpha")), std::to_string(l.pid));
    auto psyche = read_perch_info("alpha-psyche");
    ASSERT_TRUE(psyche);
    EXPECT_EQ(psyche->state, PerchState::Psyche);
    // The record's pid must equal the one the launch returned, the same number the pid file holds
    // as plain digits.
    EXPECT_EQ(psyche->pid.number(), std::optional<std::uint32_t>(l.pid));
    auto self = read_perch_info("alpha");
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, PerchState::Live);
    EXPECT_TRUE(fs::exists(ready_file("alpha")));
    EXPECT_TRUE(fs::exists(ready_file("alpha-psyche")));
    EXPECT_TRUE(psyche_wrapper_running("alpha"));

    auto status = read_psyche_status("alpha");
    ASSERT_TRUE(status);
    EXPECT_EQ(status->generation, 1u);
    EXPECT_EQ(status->session_name, l.session_name);

    auto ids = agent_ids::read_from(work_.path() / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(ids.last_used, "alpha");
    ASSERT_EQ(ids.ids.size(), 1u);
    EXPECT_EQ(ids.ids[0].id, "alpha");

    // One boot row with the published session; the tracked info was bumped.
    const auto rows = parse_session_lines(read_file(sessions_log()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, kLaunchUuid);
    EXPECT_EQ(rows[0].trigger, "boot");
    auto info = nlohmann::json::parse(read_file(tracked_agent_info_path("alpha")));
    // The default makes a missing key fail just like an empty value.
    EXPECT_FALSE(info.value("last_started", std::string()).empty());
    EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;

    // While the wrapper runs, another start is refused and changes nothing.
    auto again = launch("now", err);
    ASSERT_FALSE(again);
    // Only part of the message is matched, but the status must still show generation 1: a refused
    // start may not use up a number.
    EXPECT_NE(again.error().find("already running"), std::string::npos) << again.error();
    EXPECT_EQ(read_psyche_status("alpha")->generation, 1u);

    // The wrapper ends once its Psyche's ready goes.
    fs::remove(ready_file("alpha-psyche"));
    // Waiting for the process to disappear confirms that removing the ready file really ended it.
    EXPECT_TRUE(test::wait_until([&] { return !platform::pid_alive(l.pid); }));
}

// How the wrapper publishes its session decides whether a boot row is
// written: only a state of the launched generation with a session counts.
TEST_F(LaunchTest, BootRowOnlyForAPublishedSessionOfThisGeneration) {
    // The mode selects how the fake publishes its state, and row says whether a boot row must
    // follow.
    struct Case {
        const char* mode;
        bool leftover;  // a state of an earlier wrapper is already there
        bool row;
    };
    const Case cases[] = {
        {"now", false, true},   {"late", false, true},  {"never", false, false},
        {"empty", false, false}, {"stale", false, false}, {"never", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.leftover ? " with leftover" : ""));
        // A fresh agent for each case.
        const std::string id = std::string("a-") + c.mode + (c.leftover ? "-left" : "");
        // The two rows with mode "never" get different ids through the suffix, so the leftover of
        // one cannot affect the other.
        if (c.leftover) {
            // The leftover has a real session but zeros elsewhere. A launch that looked only for a
            // non-empty session would accept it and write a boot row for a wrapper that is gone.
            ASSERT_TRUE(
                write_wrapper_state(id + "-psyche", WrapperHandoffState{kLaunchUuid, 0, 0}));
        }
        std::string err;
        auto launched = launch(c.mode, err, request(id));
        ASSERT_TRUE(launched) << launched.error();
        std::error_code ec;
        // Without a boot row the log may not exist at all, which counts as no rows.
        const auto rows = parse_session_lines(
            fs::exists(sessions_log(id), ec) ? read_file(sessions_log(id)) : std::string());
        const std::string warning = "WARNING: wrapper-state.json missing or empty session_uuid for " +
                                    id + " after 2000ms; skipping boot row\n";
        if (c.row) {
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].trigger, "boot");
            EXPECT_EQ(rows[0].session_uuid, kLaunchUuid);
            EXPECT_TRUE(fs::exists(tracked_agent_info_path(id)));
            EXPECT_EQ(err.find("WARNING"), std::string::npos) << err;
        } else {
            // A missing session does not fail the launch. It skips the row and the tracked info
            // together and says so in a warning.
            EXPECT_TRUE(rows.empty());
            EXPECT_FALSE(fs::exists(tracked_agent_info_path(id), ec));
            EXPECT_NE(err.find(warning), std::string::npos) << err;
        }
        (void)end_psyche_wrapper(id);
    }
}

TEST_F(LaunchTest, NextGenerationSealsThePreviousRowsAndMovesTheOldLog) {
    std::string err;
    // With mode "never" the first launch writes no boot row, so the row appended below is the only
    // one of generation 1.
    auto first = launch("never", err);
    ASSERT_TRUE(first) << first.error();
    (void)end_psyche_wrapper("alpha");

    // Rows of the first session, and the first wrapper's log.
    auto wt = ensure_agent_worktree("alpha");
    ASSERT_TRUE(wt.ok());
    ASSERT_TRUE(append_session_entry("alpha", "11111111-2222-4333-8444-555555555555", "pulse"));
    write_file(psyche_wrapper_log_file("alpha"), "[10:00:00] one\n[10:00:01] two\n");

    auto second = launch("now", err);
    ASSERT_TRUE(second) << second.error();
    // The number continues from the first launch although its wrapper has ended.
    EXPECT_EQ(second.value().generation, 2u);
    EXPECT_EQ(second.value().session_name.rfind("alpha-psyche-2-", 0), 0u);
    // The seal, then the start's own record (committed only when it
    // rewrote it: a start in the same second as the last one does not).
    const std::string subjects = git_in(wt.value(), {"log", "-2", "--pretty=%s"});
    // Git lists the newest commit first. If the info commit exists it stands above the seal; if
    // not, the seal itself is on top and an older subject follows, hence the two accepted forms.
    EXPECT_TRUE(subjects == "info: alpha boot\nsessions: alpha seal gen 2" ||
                subjects.starts_with("sessions: alpha seal gen 2\n"))
        << subjects;
    const auto rows = parse_session_lines(read_file(sessions_log()));
    // Sealing removed the "pulse" row of the first session from the log, leaving just the new boot
    // row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].session_uuid, kLaunchUuid);

    // The old log moved to status/logs; the source stays, empty.
    EXPECT_EQ(fs::file_size(psyche_wrapper_log_file("alpha")), 0u);
    std::vector<fs::path> moved;
    for (const auto& e : fs::directory_iterator(home() / "status" / "logs")) {
        moved.push_back(e.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    // The moved log is named after the generation that wrote it, not the one starting now.
    EXPECT_EQ(moved[0].filename().string().rfind("alpha-gen1-", 0), 0u);
    EXPECT_EQ(read_file(moved[0]), "[10:00:00] one\n[10:00:01] two\n");
}

TEST_F(LaunchTest, AnUpSelfPerchIsKeptAndAFailedSpawnTakesThePsycheDown) {
    // The Self perch already up and owned by the calling session (its own
    // listener): not replaced.
    const std::string record = R"({"rook_id":"alpha","started":"x","mode":"live","pid":4242,)"
                               R"("session_id":"s-1","state":"live","parent_pid":)" +
                               std::to_string(get_parent_pid().value()) + "}";
    // The record and the ready file together make the perch count as up. The record names the
    // test's own parent process, so the launch sees the perch as belonging to its caller.
    fs::create_directories(perch_dir("alpha"));
    write_file(info_file("alpha"), record);
    write_file(ready_file("alpha"), "");

    LaunchRequest r = request();
    // A path that does not exist makes the spawn itself fail, after the launch has begun its work.
    r.wrapper_program = work_.path() / "no-such-program";
    std::string err;
    auto launched = launch("now", err, r);
    ASSERT_FALSE(launched);
    EXPECT_NE(launched.error().find("could not start the psyche wrapper for alpha"),
              std::string::npos)
        << launched.error();
    // A ready file or pid file left here would announce a wrapper that never ran.
    EXPECT_FALSE(fs::exists(ready_file("alpha-psyche")));
    EXPECT_FALSE(fs::exists(psyche_wrapper_pid_file("alpha")));
    // The record is compared byte for byte, so even rewriting it with equal meaning would show.
    EXPECT_EQ(read_file(info_file("alpha")), record);
    EXPECT_TRUE(fs::exists(ready_file("alpha")));
}

TEST(RelocateLogFile, CopiesThenEmptiesOnlyANonEmptySource) {
    test::TempDir dir;
    const auto dest = dir.path() / "logs" / "deeper";

    const auto missing = dir.path() / "missing.log";
    relocate_log_file(missing, dest, "x.log");
    // The destination directory is created only when there is something to move, so neither a
    // missing nor an empty source leaves one behind.
    EXPECT_FALSE(fs::exists(dest));

    const auto empty = dir.path() / "empty.log";
    write_file(empty, "");
    relocate_log_file(empty, dest, "x.log");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(fs::exists(empty));

    const auto full = dir.path() / "full.log";
    const std::string text = "first line\nsecond line.\n";
    ASSERT_EQ(text.size(), 24u);
    // The file ends in an unfinished line, 26 bytes in all, so a copy that worked by whole lines
    // would lose the last two.
    write_file(full, text + "xy");
    fs::create_directories(dest);
    // An older file of the same name is replaced, not appended to.
    write_file(dest / "x.log", "replaced");
    relocate_log_file(full, dest, "x.log");
    EXPECT_EQ(read_file(dest / "x.log"), text + "xy");
    // The source is emptied in place instead of being renamed away, so its path stays valid.
    EXPECT_TRUE(fs::exists(full));
    EXPECT_EQ(fs::file_size(full), 0u);

    // A link in place of the copy is not written through; the log stays.
    const auto victim = dir.path() / "victim";
    write_file(victim, "precious\n");
    fs::create_symlink(victim, dest / "linked.log");
    write_file(full, text);
    relocate_log_file(full, dest, "linked.log");
    EXPECT_EQ(read_file(victim), "precious\n");
    // Emptying depends on a successful copy; clearing the source after a refused one would lose
    // the log.
    EXPECT_EQ(read_file(full), text);
}

TEST_F(LaunchTest, ALinkInPlaceOfThePidFileIsNotWrittenThrough) {
    const fs::path victim = work_.path() / "victim";
    write_file(victim, "precious\n");
    // The link occupies the pid file's path before the launch, so a plain write there would end up
    // in the victim.
    fs::create_symlink(victim, psyche_wrapper_pid_file("alpha"));
    std::string err;
    auto launched = launch("now", err);
    // Failing to write the pid file costs only a warning; the launch itself succeeds and the
    // wrapper runs.
    ASSERT_TRUE(launched) << launched.error();
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_NE(err.find("WARNING: cannot write the wrapper pid file " +
                       psyche_wrapper_pid_file("alpha").string() +
                       ": a symbolic link stands in place of the file and is not followed\n"),
              std::string::npos)
        << err;
    // The wrapper's pid was never recorded in its file, so it is ended through its Psyche's ready
    // file and the pid is taken from the launch result.
    fs::remove(ready_file("alpha-psyche"));
    EXPECT_TRUE(test::wait_until([&] { return !platform::pid_alive(launched.value().pid); }));
}

}  // namespace
}  // namespace rook
