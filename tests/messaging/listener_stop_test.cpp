// What a stopping `rook poll` leaves in its perch's record: the pid "BUSY",
// whoever registered the perch, unless a newer listener serves it by then.

#include <gtest/gtest.h>

#include "common/home/paths.h"
#include "common/records/types.h"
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

}  // namespace
}  // namespace rook::test
