/*
 * Exercises the idle hook's sentinel, an empty file at more_done_path, against perches built in a
 * temporary home. The first two tests call maybe_create_more_done_sentinel directly and look at
 * the file it leaves; the last two run the built program with `hook-idle`, so that standard input,
 * exit code and both output streams are covered too. Each test first lays down perches through the
 * fixture, usually a live "alpha" and its "alpha-psyche", because the sentinel depends on both.
 * ROOK_ECHO_COMMUNE is shared state that suppresses the sentinel when it holds "1", so the tests
 * control it explicitly.
 */
#include "hooks/hook_idle.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "platform/file_stamp.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// Goes both into alpha's record and into the JSON given to `hook-idle`; the two must be equal for
// the hook to find the perch.
constexpr const char* kIdleSession = "0b9c3f4e-1a2b-4c3d-8e9f-0123456789ab";

class IdleSentinel : public TempHomeTest {
  protected:
    // With std::nullopt the variable starts out unset, so a value inherited from the shell running
    // the tests cannot suppress the sentinel.
    IdleSentinel() : guard_("ROOK_ECHO_COMMUNE", std::nullopt) {}

    // A perch record and `ready` file; pid 1 so the record names a live
    // process, no parent pid.
    void perch(const std::string& id, PerchState state, const std::string& session) {
        fs::create_directories(perch_dir(id));
        // The record carries the test's own pid, which stays alive for as long as the test looks
        // at the perch.
        write_file(info_file(id), InfoJson::create(id, "listen", static_cast<uint32_t>(::getpid()),
                                                   session, state, std::nullopt, std::nullopt)
                                      .to_json());
        write_file(ready_file(id), "");
    }

    ScopedEnv guard_;
};

TEST_F(IdleSentinel, OnlyALiveSelfWithARunningPsycheGetsOne) {
    // The table fills this struct by position, so a new or moved field must be matched in every
    // row. Each row after the first changes one condition of the first.
    struct Case {
        const char* name;
        PerchState state;
        std::string session;
        bool psyche_up;
        std::optional<std::string> guard;  // ROOK_ECHO_COMMUNE
        bool record = true;
        std::string broken_record;  // written in place of the record when set
        bool sentinel;
    };
    const Case cases[] = {
        {"live self, psyche up", PerchState::Live, kIdleSession, true, std::nullopt, true, "",
         true},
        {"guard set", PerchState::Live, kIdleSession, true, "1", true, "", false},
        {"guard set but empty", PerchState::Live, kIdleSession, true, "", true, "", true},
        {"listener perch", PerchState::Listener, kIdleSession, true, std::nullopt, true, "", false},
        {"working perch", PerchState::Working, kIdleSession, true, std::nullopt, true, "", false},
        {"psyche perch", PerchState::Psyche, kIdleSession, true, std::nullopt, true, "", false},
        {"no session id", PerchState::Live, "", true, std::nullopt, true, "", false},
        {"psyche down", PerchState::Live, kIdleSession, false, std::nullopt, true, "", false},
        {"no record", PerchState::Live, kIdleSession, true, std::nullopt, false, "", false},
        {"malformed record", PerchState::Live, kIdleSession, true, std::nullopt, true,
         R"({"rook_id":"alpha"})", false},
    };
    for (const auto& c : cases) {
        // The first case leaves a sentinel behind; without a clean tree the "guard set" case after
        // it would find that file and fail.
        fs::remove_all(rookery_dir());
        perch("alpha", c.state, c.session);
        // Removing only the record leaves the perch directory and its `ready` file, so the case
        // tests the missing record alone.
        if (!c.record) fs::remove(info_file("alpha"));
        if (!c.broken_record.empty()) write_file(info_file("alpha"), c.broken_record);
        if (c.psyche_up) perch("alpha-psyche", PerchState::Psyche, "");
        // Set anew in each round, on top of the fixture's guard: "1" must suppress the sentinel,
        // while an empty value must count like an unset one.
        ScopedEnv guard("ROOK_ECHO_COMMUNE", c.guard);
        maybe_create_more_done_sentinel("alpha");
        EXPECT_EQ(fs::exists(more_done_path("alpha")), c.sentinel) << c.name;
        if (c.sentinel) {
            // Asked only where a sentinel is expected, since fs::file_size throws for a missing
            // file.
            EXPECT_EQ(fs::file_size(more_done_path("alpha")), 0u) << c.name;
        }
    }
    // An id that may not become a path writes nothing anywhere.
    maybe_create_more_done_sentinel("../alpha");
    EXPECT_FALSE(fs::exists(rookery_dir().parent_path() / ".more-done"));
}

TEST_F(IdleSentinel, ARewriteKeepsTheSentinelsAge) {
    perch("alpha", PerchState::Live, kIdleSession);
    perch("alpha-psyche", PerchState::Psyche, "");
    maybe_create_more_done_sentinel("alpha");
    const fs::path sentinel = more_done_path("alpha");
    const auto born = platform::file_creation_time(sentinel);
    const auto stamp = platform::file_stamp(sentinel);
    // Both values are dereferenced or compared below, so an empty one has to end the test here.
    ASSERT_TRUE(born && stamp);

    // An empty sentinel is left exactly as it is.
    maybe_create_more_done_sentinel("alpha");
    EXPECT_EQ(platform::file_creation_time(sentinel), born);
    // An unchanged modification time shows that the second call did not write to the file at all.
    EXPECT_EQ(platform::file_stamp(sentinel)->mtime_ns, stamp->mtime_ns);

    // One that somehow holds bytes is emptied in place: same file, same birth.
    write_file(sentinel, "junk");
    // Taken after the junk is written, so the comparison below covers only what the hook call
    // does; a replacement by rename would show another inode.
    const auto inode = platform::file_stamp(sentinel)->inode;
    maybe_create_more_done_sentinel("alpha");
    EXPECT_EQ(fs::file_size(sentinel), 0u);
    EXPECT_EQ(platform::file_stamp(sentinel)->inode, inode);
}

TEST_F(IdleSentinel, ASentinelThatIsNoRegularFileIsNeverWaitedOn) {
    perch("alpha", PerchState::Live, kIdleSession);
    perch("alpha-psyche", PerchState::Psyche, "");
    const fs::path sentinel = more_done_path("alpha");
    const fs::path outside = home() / "elsewhere.txt";
    struct Case {
        const char* name;
        std::function<void()> make;
        bool replaced;  // a fresh empty sentinel afterwards; else left as it was
    };
    const Case cases[] = {
        {"fifo", [&] { ASSERT_EQ(::mkfifo(sentinel.c_str(), 0600), 0); }, true},
        {"link to a file", [&] { fs::create_symlink(outside, sentinel); }, true},
        {"dangling link", [&] { fs::create_symlink(home() / "nothing", sentinel); }, true},
        {"directory", [&] { fs::create_directory(sentinel); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, as mkfifo and the create calls need a free path. For
        // a link this removes the link, not its target.
        fs::remove_all(sentinel);
        write_file(outside, "keep me");
        c.make();
        RunOptions opts;
        opts.env["ROOK_ECHO_COMMUNE"] = std::nullopt;
        opts.stdin_text = std::string(R"({"session_id":")") + kIdleSession + "\"}";
        // Opening a fifo for writing normally blocks until a reader comes, and none exists here,
        // so a plain open would hang this run.
        const auto r = run_rook({"hook-idle"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // Truncating through the link would have emptied this file, and writing through the
        // dangling one would have created `nothing`.
        EXPECT_EQ(read_file(outside), "keep me");
        EXPECT_FALSE(fs::exists(home() / "nothing"));
        // symlink_status does not follow links, so a link left in place cannot pass for the
        // regular file expected here.
        const auto kind = fs::symlink_status(sentinel).type();
        if (c.replaced) {
            EXPECT_EQ(kind, fs::file_type::regular);
            EXPECT_EQ(fs::file_size(sentinel), 0u);
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(kind, fs::file_type::directory);
            EXPECT_NE(r.err.find("is a directory; left as it is"), std::string::npos) << r.err;
        }
    }
}

TEST_F(IdleSentinel, TheHookFindsItsPerchByTheSessionOnItsInput) {
    perch("alpha", PerchState::Live, kIdleSession);
    perch("alpha-psyche", PerchState::Psyche, "");
    // Beta meets the same conditions as alpha and differs in its session id, so only the id on the
    // input can decide which perch gets the sentinel.
    perch("beta", PerchState::Live, "11111111-2222-3333-4444-555555555555");
    perch("beta-psyche", PerchState::Psyche, "");
    RunOptions opts;
    opts.env["ROOK_ECHO_COMMUNE"] = std::nullopt;
    opts.stdin_text = std::string(R"({"session_id":")") + kIdleSession +
                      R"(","hook_event_name":"Notification","message":"idle"})";
    auto r = run_rook({"hook-idle"}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(fs::exists(more_done_path("alpha")));
    EXPECT_EQ(fs::file_size(more_done_path("alpha")), 0u);
    EXPECT_FALSE(fs::exists(more_done_path("beta")));
    EXPECT_FALSE(fs::exists(more_done_path("alpha-psyche")));

    // The echo commune's own session stays silent; so does bad input.
    fs::remove(more_done_path("alpha"));
    opts.env["ROOK_ECHO_COMMUNE"] = "1";
    r = run_rook({"hook-idle"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(more_done_path("alpha")));
    // The guard is lifted again so that the missing sentinel below is due to the unreadable input
    // alone.
    opts.env["ROOK_ECHO_COMMUNE"] = std::nullopt;
    opts.stdin_text = "not json";
    r = run_rook({"hook-idle"}, opts);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(more_done_path("alpha")));
}

}  // namespace
}  // namespace rook::test
