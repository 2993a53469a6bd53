// The built program: what it prints, where, and its exit status for help,
// version and refused command lines.

#include <gtest/gtest.h>

#include "cli/dispatch.h"
#include "cli/parse.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// Drives the program through run_rook with a given argument list and checks what a caller can see:
// exit status, standard output and standard error. The expected pages come from cli::help_text, so
// these comparisons pin which stream a page goes to and with what status, while a few literal
// fragments pin its wording. The fixture's tests build on TempHomeTest. The last test needs no
// fixture: it calls cli::dispatch in this process and captures standard error itself.
class CliProgramTest : public TempHomeTest {};

TEST_F(CliProgramTest, NoArgumentsShowsTheHelpAsAnError) {
    const ProcResult r = run_rook({});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cli::help_text({}));
}

TEST_F(CliProgramTest, HelpFlagPrintsTheRootHelp) {
    const ProcResult r = run_rook({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, cli::help_text({}));
    // Comparing with help_text alone would still pass if the page lost its content, so fixed
    // fragments are looked up too: a shown command has to appear and a hidden one must not.
    EXPECT_NE(r.out.find("Carrier rook messaging for Claude Code"), std::string::npos);
    EXPECT_NE(r.out.find("new-alarm"), std::string::npos);
    EXPECT_EQ(r.out.find("hook-check"), std::string::npos);
}

// What the help shows a user of new-alarm names what they can find: what
// the reminder does and the times it takes, no development history.
TEST_F(CliProgramTest, NewAlarmHelpSaysWhatTheReminderDoes) {
    for (const std::vector<std::string>& line :
         {std::vector<std::string>{"--help"}, std::vector<std::string>{"new-alarm", "--help"}}) {
        const ProcResult r = run_rook(line);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("Schedule a one-shot timed reminder for the live agent SELF_ID"),
                  std::string::npos)
            << r.out;
        for (const char* internal : {"Phase", "relocated", "formerly"}) {
            EXPECT_EQ(r.out.find(internal), std::string::npos) << internal << "\n" << r.out;
        }
    }
}

TEST_F(CliProgramTest, VersionNamesProgramAndVersion) {
    const ProcResult r = run_rook({"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "rook 1.10.24\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(CliProgramTest, RefusedLineFailsWithItsMessageOnStandardError) {
    const ProcResult r = run_rook({"poll", "p1", "--timeout", "5s"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // rfind from position 0 can match at the start alone, so a result of 0 means the text begins
    // with "error: ".
    EXPECT_EQ(r.err.rfind("error: ", 0), 0U) << r.err;
    EXPECT_NE(r.err.find("'5s'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage: rook poll"), std::string::npos) << r.err;
}

TEST_F(CliProgramTest, HelpCommandPrintsThePageOfLive) {
    const ProcResult r = run_rook({"help", "live"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, cli::help_text({"live"}));
    EXPECT_NE(r.out.find("pick-spec"), std::string::npos);
}

TEST_F(CliProgramTest, BareLiveShowsItsHelpAsAnError) {
    const ProcResult r = run_rook({"live"});
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, cli::help_text({"live"}));
}

TEST(CliDispatch, LineWithoutCommandFailsWithTheHelp) {
    ::testing::internal::CaptureStderr();
    // An empty Cli carries no command to run, so dispatch has to answer with the root help and a
    // failing status itself. The capture must already be running here, and reading it back ends
    // it.
    const int status = cli::dispatch(cli::Cli{});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(status, 0);
    EXPECT_EQ(err, cli::help_text({}));
}

}  // namespace
}  // namespace rook::test
