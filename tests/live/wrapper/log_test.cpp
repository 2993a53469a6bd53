// The wrapper log: line and block forms, appending, and the owner-only mode
// of a file that holds message text.
#include "live/wrapper/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <regex>

#include "support/test_env.h"

namespace rook::wrapper {
namespace {

TEST(WrapperLogFormat, BlockBodyLines) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ">>>  (empty)\n"},
        {" \n\t\r\n", ">>>  (empty)\n"},
        {"one", ">>>  one\n"},
        {"one\n", ">>>  one\n"},
        {"a\r\nb\n", ">>>  a\n>>>  b\n"},
        {"a\n\nb", ">>>  a\n>>>  \n>>>  b\n"},
        {"  indented\n", ">>>    indented\n"},
    };
    for (const auto& [body, expected] : cases) {
        EXPECT_EQ(format_block_body(body), expected) << testing::PrintToString(body);
    }
    EXPECT_EQ(format_log_line("14:30:05", "poll iteration 1 starting"),
              "[14:30:05] poll iteration 1 starting\n");
}

TEST(WrapperLogFile, AppendsLinesAndBlocksOwnerOnly) {
    test::TempDir dir;
    const auto path = dir.path() / "wrapper.log";
    wrapper_log_line(path, "wrapper started gen=1 session=s handoff_hydrated=false");
    log_block(path, "[PSYCHE] resume (exit=0):", "line one\nline two");
    log_block(path, "[PSYCHE] resume stderr:", "\n");

    const std::string text = test::read_file(path);
    const std::regex shape(
        R"(\[\d\d:\d\d:\d\d\] wrapper started gen=1 session=s handoff_hydrated=false\n)"
        R"(\[\d\d:\d\d:\d\d\] \[PSYCHE\] resume \(exit=0\):\n>>>  line one\n>>>  line two\n)"
        R"(\[\d\d:\d\d:\d\d\] \[PSYCHE\] resume stderr:\n>>>  \(empty\)\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WrapperLogFile, NarrowsAnOpenModeAndIgnoresAMissingDirectory) {
    test::TempDir dir;
    const auto path = dir.path() / "wrapper.log";
    test::write_file(path, "old\n");
    ::chmod(path.c_str(), 0644);
    wrapper_log_line(path, "next");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(test::read_file(path).rfind("old\n[", 0), 0u);

    wrapper_log_line(dir.path() / "missing" / "wrapper.log", "dropped");  // no throw, no file
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace rook::wrapper
