#include "platform/proc_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/pid.h"
#include "platform/process_tree.h"

namespace rook::platform {
namespace {

TEST(ProcFile, ReadsWholeFilesAndSurvivesFailedReads) {
    const std::string self = "/proc/" + std::to_string(::getpid());
    EXPECT_NE(read_proc_file(self + "/cmdline").find("rook_tests"), std::string::npos);
    EXPECT_EQ(read_proc_file(self + "/no-such-file"), "");
    // A read that fails after the open (here: a directory; for a process
    // that ends meanwhile: ESRCH) ends the read instead of throwing, as a
    // file stream's buffer would.
    EXPECT_EQ(read_proc_file(self), "");
    EXPECT_EQ(process_state(static_cast<std::uint64_t>(::getpid())), 'R');
    EXPECT_TRUE(read_proc_entry(current_pid()).has_value());
}

}  // namespace
}  // namespace rook::platform
