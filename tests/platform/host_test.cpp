#include "platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.h"

namespace rook::platform {
namespace {

std::string host_name() {
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

TEST(MachineName, ComputerNameElseHostName) {
    {
        test::ScopedEnv name("COMPUTERNAME", std::string("WORKSTATION-7"));
        EXPECT_EQ(machine_name(), "WORKSTATION-7");
    }
    {
        test::ScopedEnv empty("COMPUTERNAME", std::string(""));
        EXPECT_EQ(machine_name(), host_name());
    }
    test::ScopedEnv unset("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(machine_name(), host_name());
    EXPECT_FALSE(machine_name().empty());
}

}  // namespace
}  // namespace rook::platform
