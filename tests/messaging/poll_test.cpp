// The small functions of `poll`: the successor's argument list, the loop
// deadline and the handoff-child test.

#include "messaging/poll.h"

#include <gtest/gtest.h>

#include "cli/definition.h"
#include "common/records/time.h"
#include "common/transport/running_listener.h"
#include "reminders/pulse.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

TEST(ArgvRewrite, RestartsTheSameKindOfListenerWithoutSetup) {
    struct Case {
        bool live;
        bool psyche;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {false, false, {"poll", "me", "listen"}},
        {true, false, {"poll", "me", "listen", "--live"}},
        {false, true, {"poll", "me", "listen", "--psyche"}},
        {true, true, {"poll", "me", "listen", "--psyche"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(argv_rewrite("me", c.live, c.psyche), c.args) << c.live << c.psyche;
    }
}

// The deadline is checked against clock readings taken around the call, so
// the bounds hold however slowly the test runs.
TEST(ComputeLoopDeadline, TheEarlierOfBaseAndNextReminder) {
    struct Case {
        const char* name;
        uint64_t base_ms;
        std::optional<int64_t> reminder_from_now;  // seconds
        std::chrono::milliseconds expected;        // offset from the call
    };
    const Case cases[] = {
        {"no reminder", 500, std::nullopt, 500ms},
        {"reminder later than the base", 500, 2, 500ms},
        {"reminder due now", 5000, 0, 0ms},
        {"reminder in the past", 5000, -30, 0ms},
    };
    for (const auto& c : cases) {
        std::optional<int64_t> next;
        if (c.reminder_from_now) {
            next = rook::now_secs() + *c.reminder_from_now;
        }
        auto before = Clock::now();
        auto deadline = compute_loop_deadline(c.base_ms, next);
        auto after = Clock::now();
        EXPECT_GE(deadline, before + c.expected) << c.name;
        EXPECT_LE(deadline, after + c.expected) << c.name;
    }
}

TEST(IsHandoffChild, PresenceAloneCounts) {
    {
        ScopedEnv unset("ROOK_HANDOFF_CHILD", std::nullopt);
        EXPECT_FALSE(is_handoff_child());
    }
    ScopedEnv empty("ROOK_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
}

}  // namespace
}  // namespace rook::test

namespace rook {
namespace {

// `ring`, which the listener check knows beside `poll`, declares no option
// that takes a value.
TEST(PollProcess, ARingWaitingForItsReplyListensAsItsSender) {
    auto declared = [](std::string_view command) {
        std::vector<std::string> options;
        for (const cli::ArgDecl& arg : cli::root_command().find_subcommand(command)->args) {
            if (!arg.positional && arg.takes_value()) options.push_back(arg.long_name());
        }
        return options;
    };
    EXPECT_TRUE(declared("ring").empty());
    EXPECT_EQ(cli::root_command().find_subcommand("ring")->alias, "ask");
    const auto ringing_as_alice = perch_listener_process_of("alice");
    EXPECT_TRUE(ringing_as_alice({"ring", "bob", "alice"}));
    EXPECT_TRUE(ringing_as_alice({"ask", "bob", "alice"}));
    EXPECT_TRUE(ringing_as_alice({"poll", "--timeout", "9", "alice"}));
    EXPECT_FALSE(ringing_as_alice({"ring", "alice", "bob"}));
    EXPECT_FALSE(ringing_as_alice({"poll", "--session-id", "alice", "bob"}));
}

}  // namespace
}  // namespace rook
