/*
 * Checks that the executable lookup succeeds or fails by what lies in the temporary home's bin
 * directory, and that framing puts one header line before a message.
 */
#include "common/transport/termhive.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace rook {
namespace {

using test::TempHomeTest;

class TermhiveTest : public TempHomeTest {};

TEST_F(TermhiveTest, MissingExecutableIsNotFoundAndLeavesBinDir) {
    auto client = Termhive::create();
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().code, std::errc::no_such_file_or_directory);
    const auto expected = home() / "bin" / "termhive.exe";
    EXPECT_EQ(client.error().message, "termhive.exe not found at " + expected.string());
    // Checked after the failed lookup: bin must exist even when the executable in it does not.
    EXPECT_TRUE(std::filesystem::is_directory(home() / "bin"));
}

TEST_F(TermhiveTest, FindsTheExecutableWithoutRunningIt) {
    // Any file system object will do: the file is neither opened nor run.
    test::write_file(home() / "bin" / "termhive.exe", "");
    auto client = Termhive::create();
    ASSERT_TRUE(client.ok());
    EXPECT_EQ(client.value().path(), home() / "bin" / "termhive.exe");
}

TEST(FrameMessage, HeaderLineThenBodyUnchanged) {
    EXPECT_EQ(frame_message("alpha", "hello"), "--- [INCOMING] message from alpha ---\nhello");
    // Line breaks, leading blanks and markup characters must come through unescaped, with no
    // newline added at the end.
    EXPECT_EQ(frame_message("bob", "line one\nline two\n  <b>&"),
              "--- [INCOMING] message from bob ---\nline one\nline two\n  <b>&");
    // An empty sender leaves two blanks before the dashes; the header's newline stays without a
    // body.
    EXPECT_EQ(frame_message("", ""), "--- [INCOMING] message from  ---\n");
}

}  // namespace
}  // namespace rook
