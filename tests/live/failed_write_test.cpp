// Writes that fail part way (a file size limit makes write() stop short)
// leave the stored context as it was: a pending append is cut back, an
// amendment never replaces the file, a status write never tears it.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/tracked/fixture.h"
#include "common/tracked/seed.h"
#include "live/context/amend.h"
#include "live/context/pending.h"
#include "live/context/status.h"

namespace rook {
namespace {

namespace fs = std::filesystem;

// Any file write beyond `bytes` fails with EFBIG (the signal is ignored).
void limit_file_size(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {
        bytes, bytes
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
}

class FailedWriteTest : public test::TrackedTest {
  protected:
    FailedWriteTest() { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
    test::TempDir project_;
};

TEST_F(FailedWriteTest, PendingAppendIsCutBackAndTheDropFileKept) {
    const std::string stored(100, 's');
    const fs::path ctx = agent_dir("ag") / "live_context.md";
    const fs::path drop = project_.path() / ".claude" / "ag-commune.md";
    ASSERT_TRUE(ensure_agent_worktree("ag").ok());
    test::write_file(ctx, stored);
    test::write_file(drop, std::string(1000, 'n'));
    EXPECT_EXIT(
        {
            limit_file_size(150);
            std::string out = "payload\n";
            const bool appended = append_pending_sections(out, project_.path(), "ag");
            std::exit(!appended && out == "payload\n" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "failed to append pending commune for ag");
    EXPECT_EQ(test::read_file(ctx), stored);
    EXPECT_TRUE(fs::exists(drop));
}

TEST_F(FailedWriteTest, AmendmentLeavesTheWholeContextWhenItsWriteFails) {
    const std::string stored = "---\nmachine: m\nproject: p\n---\n" + std::string(200, 'c') + "\n";
    const fs::path ctx = agent_dir("ag") / "live_context.md";
    ASSERT_TRUE(ensure_agent_worktree("ag").ok());
    test::write_file(ctx, stored);
    EXPECT_EXIT(
        {
            limit_file_size(250);
            auto r = amend_signoff_result("ag", std::string(500, 'a'));
            std::fputs(r.ok() ? "ok" : r.error().c_str(), stderr);
            std::exit(r.ok() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "failed to write amended context: ");
    EXPECT_EQ(test::read_file(ctx), stored);
    // No temporary file is left behind.
    for (const auto& e : fs::directory_iterator(agent_dir("ag"))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("live_context.md.tmp")) << e.path();
    }
}

TEST_F(FailedWriteTest, StatusWriteNeverTearsTheFile) {
    write_psyche_status("self", {4, "self-psyche-4", "2026-05-20T08:00:00-07:00"});
    EXPECT_EXIT(
        {
            limit_file_size(40);
            write_psyche_status("self", {5, std::string(200, 'x'), "t"});
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(read_psyche_status("self"),
              (PsycheStatus{4, "self-psyche-4", "2026-05-20T08:00:00-07:00"}));
}

}  // namespace
}  // namespace rook
