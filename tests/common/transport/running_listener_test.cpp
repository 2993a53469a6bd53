// Finding a perch's running listener: which command lines are a perch's
// `poll`, and that asking touches nothing. Whether real processes are
// found is tested through the built program (`list`, `doctor`, the session
// start), since only it is the program a listener runs.

#include "common/transport/running_listener.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/definition.h"
#include "common/home/paths.h"
#include "support/test_env.h"

namespace rook {
namespace {

using Args = std::vector<std::string>;

TEST(RunningListener, PollOptionsTakingAValueAreTheDeclaredOnes) {
    const cli::CommandDecl* poll = cli::root_command().find_subcommand("poll");
    ASSERT_NE(poll, nullptr);
    std::vector<std::string> declared;
    for (const cli::ArgDecl& arg : poll->args) {
        if (!arg.positional && arg.takes_value()) declared.push_back(arg.long_name());
    }
    EXPECT_EQ(declared, std::vector<std::string>(kPollValueOptions.begin(), kPollValueOptions.end()));
}

TEST(RunningListener, ThePerchIdIsTheFirstPositionalOfPoll) {
    const auto alpha = poll_listener_args("alpha");
    const std::pair<Args, bool> cases[] = {
        {{"poll", "alpha"}, true},
        {{"poll", "alpha", "listen", "--psyche", "--pulse-interval", "60", "--once"}, true},
        {{"poll", "--pulse-interval", "60", "alpha"}, true},
        {{"poll", "--session-id", "alpha", "beta"}, false},
        {{"poll", "--pulse-interval", "alpha"}, false},
        {{"poll", "beta", "alpha"}, false},
        {{"send", "alpha"}, false},
    };
    for (const auto& [args, expected] : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(alpha(args), expected) << shown;
    }
}

class RunningListenerHome : public test::TempHomeTest {};

// Asking about a home where nothing ever listened creates no registry, and
// a registration of a process that is no listener proves nothing.
TEST_F(RunningListenerHome, AskingCreatesNothingAndARowAloneProvesNothing) {
    const auto rookery = rookery_dir();
    EXPECT_FALSE(running_home_listener("alpha", rookery).has_value());
    EXPECT_FALSE(std::filesystem::exists(rookery / ".registry"));
    EXPECT_FALSE(std::filesystem::exists(rookery / "alpha"));

    ASSERT_TRUE(register_agent("alpha", "127.0.0.1:9", rookery).ok());  // this test's pid
    EXPECT_FALSE(running_home_listener("alpha", rookery).has_value());
}

}  // namespace
}  // namespace rook
