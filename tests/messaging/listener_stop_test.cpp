// What a stopping `rook poll` leaves in its perch's record: the pid "BUSY",
// whoever registered the perch, unless a newer listener serves it by then;
// and an older listener that still runs once the newer one has ended
// publishes its note and registry row again.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "messaging/ring.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class ListenerStop : public TempHomeTest {
  protected:
    BackgroundProcess listen(const std::vector<std::string>& args) {
        const std::string& id = args.at(1);
        auto before = registry_address(id, rookery_dir());
        BackgroundProcess p = BackgroundProcess::rook(args);
        EXPECT_TRUE(wait_until([&] {
            auto now = registry_address(id, rookery_dir());
            return now && now != before;
        })) << "listener for "
            << id << " did not register: " << p.stderr_text();
        return p;
    }

    PidValue recorded_pid(const std::string& id) {
        auto info = InfoJson::from_json(read_file(info_file(id)));
        EXPECT_TRUE(info);
        return info ? info.value().pid : PidValue::Text("");
    }
};

TEST_F(ListenerStop, APerchMadeBySetupIsMarkedBusy) {
    auto r = run_rook({"setup", "bob"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const PidValue owner = recorded_pid("bob");
    ASSERT_TRUE(owner.number().has_value());

    // Two listeners in turn: the older one stopping leaves the record to
    // the newer one, which marks it when it stops.
    BackgroundProcess older = listen({"poll", "bob"});
    BackgroundProcess newer = listen({"poll", "bob"});
    EXPECT_EQ(older.stop(), 0);
    EXPECT_EQ(recorded_pid("bob"), owner);
    EXPECT_EQ(newer.stop(), 0);
    EXPECT_EQ(recorded_pid("bob"), PidValue::Text("BUSY"));
}

TEST_F(ListenerStop, AnOlderListenerLeavesANewerOnesRecordAlone) {
    BackgroundProcess older = listen({"poll", "carol", "--setup"});
    BackgroundProcess newer = listen({"poll", "carol", "--setup"});
    const PidValue newer_pid = PidValue::Number(static_cast<uint32_t>(newer.pid()));
    EXPECT_EQ(recorded_pid("carol"), newer_pid);
    EXPECT_EQ(older.stop(), 0);
    EXPECT_EQ(recorded_pid("carol"), newer_pid);
    EXPECT_EQ(newer.stop(), 0);
    EXPECT_EQ(recorded_pid("carol"), PidValue::Text("BUSY"));
}

// A ring listens on the caller's perch only while it waits for the reply:
// the caller's record stays as it was.
TEST_F(ListenerStop, ARingWaitLeavesTheCallersRecordAlone) {
    auto r = run_rook({"setup", "alice"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const PidValue owner = recorded_pid("alice");
    BackgroundProcess alice = listen({"poll", "alice"});
    std::FILE* out = std::tmpfile();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ring_and_wait("bob", "alice", "anyone?", std::chrono::seconds(1), out), 1);
    testing::internal::GetCapturedStderr();
    std::fclose(out);
    EXPECT_EQ(recorded_pid("alice"), owner);
    EXPECT_EQ(alice.stop(), 0);
    EXPECT_EQ(recorded_pid("alice"), PidValue::Text("BUSY"));
}

// Two `rook poll dave` of a perch whose session has ended: while both run
// the newer one serves the perch; once it ends (stopped, or killed and its
// note and row left naming it), the older one publishes its note and row
// again, so that `list`, `send` and `stop` find it.
TEST_F(ListenerStop, TheOlderOfTwoListenersServesThePerchOnceTheNewerEnds) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the newer one killed" : "the newer one stopped");
        const std::uint32_t gone = gone_pid();
        fs::create_directories(perch_dir("dave"));
        write_file(info_file("dave"), InfoJson::create("dave", "listen", gone, "sess-ended",
                                                       PerchState::Listener, gone, std::nullopt)
                                          .to_json());
        write_file(ready_file("dave"), "");
        BackgroundProcess older = listen({"poll", "dave", "--timeout", "100"});
        BackgroundProcess newer = listen({"poll", "dave"});
        // It writes its note just after its row.
        ASSERT_TRUE(wait_until([&] {
            const auto note = read_listener_note(rookery_dir(), "dave");
            return note && note->pid == static_cast<std::uint32_t>(newer.pid());
        }));

        // The newer one serves: the older never takes its row or note.
        for (int i = 0; i < 3; ++i) {
            RunOptions opts;
            opts.stdin_text = "to the newer " + std::to_string(i);
            EXPECT_EQ(run_rook({"send", "dave", "alice"}, opts).out, "Delivered to dave\n");
            EXPECT_EQ(newer.read_line(), msg_line("alice", opts.stdin_text));
        }
        EXPECT_EQ(registry_row("dave", rookery_dir()).value().pid, newer.pid());
        EXPECT_EQ(read_listener_note(rookery_dir(), "dave").value().pid,
                  static_cast<std::uint32_t>(newer.pid()));

        if (killed) {
            ASSERT_EQ(::kill(newer.pid(), SIGKILL), 0);
            ASSERT_TRUE(newer.wait_exit().has_value());
        } else {
            EXPECT_EQ(newer.stop(), 0);
        }
        EXPECT_TRUE(wait_until([&] {
            const auto row = registry_row("dave", rookery_dir());
            const auto note = read_listener_note(rookery_dir(), "dave");
            return row && row->pid == older.pid() && note &&
                   note->pid == static_cast<std::uint32_t>(older.pid());
        }));

        const auto listed = run_rook({"list", "--verbose"});
        EXPECT_EQ(listed.out.rfind("ONLINE:dave\n", 0), 0u) << listed.out;
        EXPECT_NE(listed.out.find("(pid " + std::to_string(older.pid()) + ")"),
                  std::string::npos)
            << listed.out;
        RunOptions opts;
        opts.stdin_text = "to the older";
        EXPECT_EQ(run_rook({"send", "dave", "alice"}, opts).out, "Delivered to dave\n");
        EXPECT_EQ(older.read_line(), msg_line("alice", "to the older"));
        const auto stopped = run_rook({"stop", "dave"});
        EXPECT_EQ(stopped.out.rfind("Stopped dave: ended its listener (pid " +
                                        std::to_string(older.pid()) + ")",
                                    0),
                  0u)
            << stopped.out;
        EXPECT_TRUE(older.wait_exit().has_value());
    }
}

}  // namespace
}  // namespace rook::test
