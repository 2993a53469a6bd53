// The wrapper log: line and block forms, appending, and the owner-only mode
// of a file that holds message text.
#include "live/wrapper/log.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_env.h"

namespace rook::wrapper {
namespace {

namespace fs = std::filesystem;

// Line ends are normalized before the prefix is added: CRLF becomes a newline, and a final newline
// starts no extra line. Blank lines inside the body and leading spaces survive, while a body of
// white space alone is shown as (empty).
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
    // The time is passed in as text, so the exact line can be compared without a clock.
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
    // The times vary, so only their digits are matched. regex_match has to cover the whole text,
    // which also proves the order of the three entries and that nothing else was written.
    const std::regex shape(
        R"(\[\d\d:\d\d:\d\d\] wrapper started gen=1 session=s handoff_hydrated=false\n)"
        R"(\[\d\d:\d\d:\d\d\] \[PSYCHE\] resume \(exit=0\):\n>>>  line one\n>>>  line two\n)"
        R"(\[\d\d:\d\d:\d\d\] \[PSYCHE\] resume stderr:\n>>>  \(empty\)\n)");
    EXPECT_TRUE(std::regex_match(text, shape)) << text;

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One huge answer adds a bounded block, and a log past its size becomes the
// previous log (one kept), both owner-only.
TEST(WrapperLogFile, StaysBoundedAndRotates) {
    test::TempDir dir;
    const auto path = dir.path() / "wrapper.log";
    std::string huge = "first line\n";
    huge += std::string(30 * 1024 * 1024, 'x');
    huge += "\nlast line";
    log_block(path, "[PSYCHE] resume (exit=0):", huge);
    const std::string text = test::read_file(path);
    // The start and the end of the body are kept; the third edge size leaves room for the prefixes
    // and the line that tells how much was left out.
    EXPECT_LT(text.size(), 3 * kLogBodyEdgeBytes);
    EXPECT_NE(text.find(">>>  first line\n"), std::string::npos);
    EXPECT_NE(text.find(" bytes left out of the log ...]\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with(">>>  last line\n"));

    // A cut never splits a character.
    const std::string accents(kLogBodyEdgeBytes * 3, '\0');
    // Built from two-byte characters only, so a cut at an odd offset would leave half of one.
    std::string wide;
    while (wide.size() < accents.size()) wide += "\xC3\xA9";
    const std::string kept = bounded_body(wide);
    EXPECT_TRUE(kept.starts_with("\xC3\xA9"));
    EXPECT_TRUE(kept.ends_with("\xC3\xA9"));
    // Half a character would show as a lead byte just before a line break or a continuation byte
    // just after one.
    EXPECT_EQ(kept.find("\xC3\n"), std::string::npos);
    EXPECT_EQ(kept.find("\n\xA9"), std::string::npos);

    const std::string block(kLogBodyEdgeBytes, 'b');
    // The bodies add up to at least four blocks more than the size limit, so one file cannot hold
    // them and the log has to rotate.
    for (std::uint64_t written = 0; written < kLogRotateBytes + 4 * block.size();
         written += block.size()) {
        log_block(path, "[PSYCHE] resume (exit=0):", block);
    }
    const auto previous = fs::path(path.string() + ".1");
    ASSERT_TRUE(fs::exists(previous));
    // Neither file may pass the limit, so the rotation must come before the write that would
    // overflow, not after it.
    EXPECT_LE(fs::file_size(previous), kLogRotateBytes);
    EXPECT_LE(fs::file_size(path), kLogRotateBytes);
    EXPECT_GT(fs::file_size(path), 0u);
    for (const auto& p : {path, previous}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
    }
}

TEST(WrapperLogFile, NarrowsAnOpenModeAndIgnoresAMissingDirectory) {
    test::TempDir dir;
    const auto path = dir.path() / "wrapper.log";
    // The mode is set explicitly after the write, so the starting point does not depend on the
    // umask.
    test::write_file(path, "old\n");
    ::chmod(path.c_str(), 0644);
    wrapper_log_line(path, "next");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // rfind with position 0 matches only at the start: the old text is still there, and the
    // bracket after it opens the new line's time.
    EXPECT_EQ(test::read_file(path).rfind("old\n[", 0), 0u);

    // A log that cannot be opened must not stop the caller, and the missing directory is not
    // created for it.
    wrapper_log_line(dir.path() / "missing" / "wrapper.log", "dropped");  // no throw, no file
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing"));
}

}  // namespace
}  // namespace rook::wrapper
