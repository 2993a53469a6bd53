/*
 * Checks that the machine's name comes from COMPUTERNAME or else from the host name, and that an
 * executable's path is recovered from its link target.
 */
#include "platform/host.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/test_env.h"

namespace rook::platform {
namespace {

std::string host_name() {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the last zero stays and even a cut-off name
    // ends.
    gethostname(buf, sizeof buf - 1);
    return buf;
}

TEST(MachineName, ComputerNameElseHostName) {
    {
        test::ScopedEnv name("COMPUTERNAME", std::string("WORKSTATION-7"));
        EXPECT_EQ(machine_name(), "WORKSTATION-7");
    }
    {
        // A variable that is set but empty counts as unset.
        test::ScopedEnv empty("COMPUTERNAME", std::string(""));
        EXPECT_EQ(machine_name(), host_name());
    }
    test::ScopedEnv unset("COMPUTERNAME", std::nullopt);
    EXPECT_EQ(machine_name(), host_name());
    EXPECT_FALSE(machine_name().empty());
}

TEST(OwnExecutable, ReplacedFileKeepsItsPath) {
    test::TempDir dir;
    // This file must exist: "rook (deleted)" is never created, and only that difference decides
    // which suffix is dropped.
    const auto kept = dir.path() / "kept (deleted)";
    test::write_file(kept, "x");
    const std::pair<std::filesystem::path, std::filesystem::path> cases[] = {
        {"/opt/tyx/1.0.0/rook", "/opt/tyx/1.0.0/rook"},
        // Replaced on disk while running: the kernel's marker is dropped.
        {dir.path() / "rook (deleted)", dir.path() / "rook"},
        // A file that really has that name stays as it is.
        {kept, kept},
    };
    for (const auto& [link, exe] : cases) EXPECT_EQ(exe_from_link_target(link), exe) << link;
    EXPECT_EQ(current_exe().filename(), "rook_tests");
}

}  // namespace
}  // namespace rook::platform
