// The command line as a table: command lines against the records they yield
// or the refusal they meet, parsed in-process.

#include "cli/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "cli/commands.h"

namespace rook::cli {
namespace {

using Expect = std::variant<Commands, ErrorKind>;

// One row of the table. The alternative held by want decides how the row is judged: a Commands
// value means the line must parse to an equal record, an ErrorKind means it must be refused with
// that kind. There is no third state, so a row cannot leave its outcome open.
struct Case {
    std::vector<std::string> words;  // after the program name
    // A row can write a plain record such as Setup{"a", "listen"} here, because it converts to
    // Commands on its way into the variant. Records of the live group need one more layer around
    // them and go through live_cmd.
    Expect want;
};

// Quotes each word separately so that a failure trace shows where words begin and end. The row
// poll, p1, --timeout and an empty word comes out as 'poll' 'p1' '--timeout' '', where plain
// joining would hide the last word.
std::string joined(const std::vector<std::string>& words) {
    std::string out;
    // The separator depends on out being empty, which holds for the first word only, since even an
    // empty word adds two quotes. The inner parentheses matter: they make the right side a
    // std::string before the separator, a plain character pointer, is added to it.
    for (const auto& w : words) out += (out.empty() ? "" : " ") + ("'" + w + "'");
    return out;
}

// Puts a program name in front, because parse_cli takes the full argument vector and the table
// rows hold only what follows that name. No tree scope is passed, so these tests check what a
// caller gets who does not choose one.
Result<Cli, ParseError> parse_words(const std::vector<std::string>& words) {
    std::vector<std::string> args{"rook"};
    // The words are copied, not moved: they belong to a constant table row, which is still needed
    // for the trace.
    args.insert(args.end(), words.begin(), words.end());
    return parse_cli(args);
}

// Wraps a record of the live group in Live and then in Commands. The parameter type does the first
// conversion, so a row can pass live::Stop{} directly. The wrapper also keeps namesakes apart: the
// line "stop" yields Stop, while "live stop" yields Live holding live::Stop, and the two must not
// compare equal.
Commands live_cmd(LiveCommands c) {
    return Live{std::move(c)};
}

// The largest unsigned 64-bit number, 2^64 - 1, as the text a user would type. Rows that use it
// expect the same number back as an integer, so a parser that went through a signed or floating
// type would fail them.
constexpr const char* kU64Max = "18446744073709551615";
// One more than kU64Max, the smallest number that no longer fits. It must be refused as an invalid
// value; wrapping round would turn it into 0, which is an accepted timeout.
constexpr const char* kU64Over = "18446744073709551616";

// Rows are independent and their order has no effect. Fields a record does not name keep their
// defaults, so equality also proves that no other option was set. Where a dash word stands decides
// its refusal: "--timeout -1" lacks a value, because a separate word starting with "-" is not
// taken as one, while "--timeout=-1" does hand over "-1" and fails as a number. Likewise
// "pulse-wait -1" meets an unknown argument, but "pulse-wait -- -1" reaches the number check. In
// new-alarm, dash words after the first message word are message text.
const std::vector<Case> kCases = {
    // setup
    {{"setup", "a"}, Setup{"a", "listen"}},
    {{"setup", "a", "relay"}, Setup{"a", "relay"}},
    {{"setup"}, ErrorKind::MissingRequiredArgument},
    {{"setup", "a", "--all"}, ErrorKind::UnknownArgument},
    {{"setup", "a", "b", "c"}, ErrorKind::UnknownArgument},

    // poll: defaults, the psyche wrapper's inner poll in both option placements
    {{"poll", "p1"}, Poll{.id = "p1"}},
    {{"poll", "alpha-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
     Poll{.id = "alpha-psyche", .psyche = true, .pulse_interval = 1200, .once = true}},
    {{"poll", "--psyche", "--pulse-interval", "1200", "--once", "alpha-psyche", "listen"},
     Poll{.id = "alpha-psyche", .psyche = true, .pulse_interval = 1200, .once = true}},
    {{"poll", "--live", "p1", "--setup", "x-mode", "--session-id", "0b9c-uuid"},
     Poll{.id = "p1", .mode = "x-mode", .setup = true, .live = true, .session_id = "0b9c-uuid"}},
    {{"poll", "p1", "--session-id=", "--once"}, Poll{.id = "p1", .session_id = "", .once = true}},
    // numbers: strict unsigned decimal over the whole 64-bit range
    {{"poll", "p1", "--timeout", "0"}, Poll{.id = "p1", .timeout = 0}},
    {{"poll", "p1", "--timeout=7"}, Poll{.id = "p1", .timeout = 7}},
    {{"poll", "p1", "--timeout", kU64Max}, Poll{.id = "p1", .timeout = 18446744073709551615ULL}},
    {{"poll", "p1", "--timeout", "010"}, Poll{.id = "p1", .timeout = 10}},
    {{"poll", "p1", "--timeout", kU64Over}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout", "-1"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "p1", "--timeout=-1"}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout", "0x10"}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout", "5s"}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout", "+5"}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout", ""}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--pulse-interval", "1.5"}, ErrorKind::InvalidValue},
    {{"poll", "p1", "--timeout"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "p1", "--timeout", "1", "--timeout", "2"}, ErrorKind::ArgumentUsedTwice},
    {{"poll", "p1", "--once", "--once"}, ErrorKind::ArgumentUsedTwice},
    {{"poll", "p1", "--once=true"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "p1", "--onc"}, ErrorKind::UnknownArgument},  // no abbreviations
    {{"poll"}, ErrorKind::MissingRequiredArgument},
    {{"poll", "p\xff"}, ErrorKind::InvalidValue},  // texts are UTF-8; a path need not be

    // send and its hidden alias; the body is no argument
    {{"send", "bob"}, Send{.target = "bob"}},
    {{"send", "bob", "alice", "--reply-to", "carol", "--deferred"},
     Send{"bob", "alice", "carol", true}},
    {{"send", "--deferred", "bob"}, Send{.target = "bob", .deferred = true}},
    {{"deliver", "bob", "alice"}, Send{.target = "bob", .from = "alice"}},
    {{"send", "bob", "alice", "hello"}, ErrorKind::UnknownArgument},
    {{"send", "bob", "list"}, Send{.target = "bob", .from = "list"}},  // a command name as a value
    {{"send"}, ErrorKind::MissingRequiredArgument},
    {{"sen", "bob"}, ErrorKind::InvalidSubcommand},

    // ring and its hidden alias
    {{"ring", "bob"}, Ring{.target = "bob"}},
    {{"ask", "bob"}, Ring{.target = "bob"}},
    {{"ring", "bob", "alice"}, Ring{"bob", "alice"}},
    {{"ring", "bob", "--deferred"}, ErrorKind::UnknownArgument},

    // list: the one conflict, in either order
    {{"list"}, List{}},
    {{"list", "--verbose"}, List{.verbose = true}},
    {{"list", "--all", "--verbose"}, List{.all = true, .verbose = true}},
    {{"list", "--offline", "--here", "--verbose"}, List{false, true, true, true}},
    {{"list", "--offline", "--all"}, ErrorKind::ArgumentConflict},
    {{"list", "--all", "--offline"}, ErrorKind::ArgumentConflict},

    // commands without arguments refuse any word
    {{"whoami"}, Whoami{}},
    {{"whoami", "list"}, ErrorKind::UnknownArgument},
    {{"zan-setup"}, ZanSetup{}},
    {{"zan-setup", "x"}, ErrorKind::UnknownArgument},
    {{"session-resume"}, SessionResume{}},
    {{"plugin-session-start"}, PluginSessionStart{}},
    {{"hook-subagent-start"}, HookSubagentStart{}},
    {{"hook-subagent-stop"}, HookSubagentStop{}},
    {{"hook-stop"}, HookStop{}},
    {{"plugin-unset-env", "/a/tyx", "/b c/tyx"}, PluginUnsetEnv{{"/a/tyx", "/b c/tyx"}}},
    {{"plugin-end-processes", "--purge", "/a/tyx"}, PluginEndProcesses{true, {"/a/tyx"}}},
    {{"plugin-end-processes", "/a/tyx", "/b/tyx"}, PluginEndProcesses{false, {"/a/tyx", "/b/tyx"}}},
    {{"hook-check"}, HookCheck{}},
    {{"hook-check", "extra"}, ErrorKind::UnknownArgument},
    {{"hook-idle"}, HookIdle{}},
    {{"hook-prompt"}, HookPrompt{}},

    {{"stop"}, Stop{}},
    {{"stop", "a", "--all"}, Stop{"a", true}},
    {{"cleanup-session"}, CleanupSession{}},
    {{"cleanup-session", "sess-1"}, CleanupSession{"sess-1"}},
    {{"reboot"}, Reboot{}},
    {{"reboot", "a"}, Reboot{"a"}},

    // deprecated, hidden, still parsed; has_psyche is text
    {{"signoff", "a"}, Signoff{"a", std::nullopt}},
    {{"signoff", "a", "whatever"}, Signoff{"a", "whatever"}},
    {{"stash", "a", "false"}, Stash{"a", "false"}},
    {{"stash"}, ErrorKind::MissingRequiredArgument},
    {{"reply", "bob"}, Reply{"bob", std::nullopt}},
    {{"reply", "bob", "me"}, Reply{"bob", "me"}},
    {{"reply"}, ErrorKind::MissingRequiredArgument},

    // live
    {{"live"}, ErrorKind::DisplayHelpOnMissingArgument},
    {{"live", "timed-pulse", "test-id", "+1h", "body"}, ErrorKind::InvalidSubcommand},
    {{"live", "start", "a"}, live_cmd(live::Start{"a", std::nullopt})},
    {{"live", "start", "--period", "60", "a"}, live_cmd(live::Start{"a", 60})},
    {{"live", "start", "a", "--period", "1", "--period", "2"}, ErrorKind::ArgumentUsedTwice},
    {{"live", "start"}, ErrorKind::MissingRequiredArgument},
    {{"live", "stop"}, live_cmd(live::Stop{})},
    {{"live", "stop", "a", "--all"}, live_cmd(live::Stop{"a", true})},
    {{"live", "list", "--verbose"}, live_cmd(live::List{.verbose = true})},
    {{"live", "list", "--all", "--offline"}, ErrorKind::ArgumentConflict},
    {{"live", "list", "start"}, ErrorKind::UnknownArgument},
    {{"live", "commune"}, live_cmd(live::Commune{})},
    {{"live", "commune", "a"}, live_cmd(live::Commune{"a"})},
    {{"live", "commune", "a", "body"}, ErrorKind::UnknownArgument},
    {{"live", "pulse-wait", "0"}, live_cmd(live::PulseWait{0})},
    {{"live", "pulse-wait", kU64Max}, live_cmd(live::PulseWait{18446744073709551615ULL})},
    {{"live", "pulse-wait"}, ErrorKind::MissingRequiredArgument},
    {{"live", "pulse-wait", "-1"}, ErrorKind::UnknownArgument},
    {{"live", "pulse-wait", "--", "-1"}, ErrorKind::InvalidValue},
    {{"live", "pulse-wait", "1.5"}, ErrorKind::InvalidValue},
    {{"live", "list-psyches"}, live_cmd(live::ListPsyches{})},
    {{"live", "list-psyches", "x"}, ErrorKind::UnknownArgument},
    {{"live", "psyche-download"}, live_cmd(live::PsycheDownload{})},
    {{"live", "psyche-download", "a"}, live_cmd(live::PsycheDownload{"a"})},
    {{"live", "clear-psyche", "a"}, live_cmd(live::ClearPsyche{"a"})},
    {{"live", "suppress-drift", "a", "proj"}, live_cmd(live::SuppressDrift{"a", "proj"})},
    {{"live", "suppress-drift", "a"}, ErrorKind::MissingRequiredArgument},
    {{"live", "revive", "a", "--period", "5"}, live_cmd(live::Revive{"a", 5})},
    {{"live", "boot-spine", "a"}, live_cmd(live::BootSpine{"a"})},
    {{"live", "signoff", "a"}, live_cmd(live::Signoff{"a", std::nullopt, std::nullopt})},
    {{"live", "signoff", "a", "yes", "-m", "bye now"},
     live_cmd(live::Signoff{"a", "yes", "bye now"})},
    {{"live", "signoff", "a", "--message", "bye"},
     live_cmd(live::Signoff{"a", std::nullopt, "bye"})},
    {{"live", "signoff", "a", "-mbye"}, live_cmd(live::Signoff{"a", std::nullopt, "bye"})},
    {{"live", "signoff", "a", "-m", "x", "--message", "y"}, ErrorKind::ArgumentUsedTwice},
    {{"live", "amend-signoff", "a"}, live_cmd(live::AmendSignoff{"a", {}})},
    {{"live", "amend-signoff", "a", "note", "-m", "--all"},
     live_cmd(live::AmendSignoff{"a", {"note", "-m", "--all"}})},
    {{"live", "amend-signoff", "a", "-m", "note"}, ErrorKind::UnknownArgument},
    {{"live", "amend-signoff", "a", "--", "-m", "note"},
     live_cmd(live::AmendSignoff{"a", {"-m", "note"}})},
    {{"live", "fork", "alpha", "beta"}, live_cmd(live::Fork{"alpha", "beta", std::nullopt})},
    {{"live", "fork", "alpha", "beta", "--period", "120"},
     live_cmd(live::Fork{"alpha", "beta", 120})},
    {{"live", "fork", "alpha"}, ErrorKind::MissingRequiredArgument},
    {{"live", "pick-spec"}, live_cmd(live::PickSpec{})},
    {{"live", "pick-spec", "--resolve", "alpha"}, live_cmd(live::PickSpec{"alpha"})},
    {{"live", "pick-spec", "--resolve"}, ErrorKind::WrongNumberOfValues},

    // new-alarm: the trailing message list
    {{"new-alarm", "test-id", "+1h", "reminder", "body"},
     NewAlarm{"test-id", "+1h", std::nullopt, {"reminder", "body"}}},
    {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
     NewAlarm{"test-id", "+30m", "/tmp/x.txt", {}}},
    {{"new-alarm", "test-id", "+30m"}, NewAlarm{"test-id", "+30m", std::nullopt, {}}},
    {{"new-alarm", "test-id", "+5m", "hello", "--message-file", "/tmp/x.txt"},
     NewAlarm{"test-id", "+5m", std::nullopt, {"hello", "--message-file", "/tmp/x.txt"}}},
    {{"new-alarm", "--message-file=/tmp/x.txt", "test-id", "+5m", "a", "-h", "--", "b"},
     NewAlarm{"test-id", "+5m", "/tmp/x.txt", {"a", "-h", "--", "b"}}},
    {{"new-alarm", "test-id", "+1h", "--", "reminder", "body"},
     NewAlarm{"test-id", "+1h", std::nullopt, {"reminder", "body"}}},
    {{"new-alarm", "test-id", "+1h", "--", "-x"}, NewAlarm{"test-id", "+1h", std::nullopt, {"-x"}}},
    {{"new-alarm", "--", "test-id", "-5m", "--", "x"},
     NewAlarm{"test-id", "-5m", std::nullopt, {"--", "x"}}},
    {{"new-alarm", "test-id", "+1h", "list", "setup"},
     NewAlarm{"test-id", "+1h", std::nullopt, {"list", "setup"}}},
    {{"new-alarm", "test-id", "-5m"}, ErrorKind::UnknownArgument},
    {{"new-alarm", "test-id", "+1h", "-x"}, ErrorKind::UnknownArgument},
    {{"new-alarm", "test-id", "+1h", "--message-file="}, ErrorKind::InvalidValue},
    {{"new-alarm", "test-id"}, ErrorKind::MissingRequiredArgument},
    {{"new-alarm", "test-id", "+1h", "ok", "bad\xc3"}, ErrorKind::InvalidValue},
    {{"new-alarm", "--message-file", "/tmp/\xff", "test-id", "+1h"},
     NewAlarm{"test-id", "+1h", "/tmp/\xff", {}}},

    {{"version-remind", "1.10.9"}, VersionRemind{"1.10.9"}},
    {{"version-remind"}, ErrorKind::MissingRequiredArgument},
    {{"list-working"}, ListWorking{}},
    {{"list-working", "a"}, ListWorking{"a"}},

    // the children the program starts itself
    {{"_psyche-wrapper", "alpha", "1200", "3", "alpha-1"},
     PsycheWrapper{"alpha", 1200, 3, "alpha-1"}},
    {{"_psyche-wrapper", "alpha", "1200", "4294967295", "alpha-1"},
     PsycheWrapper{"alpha", 1200, 4294967295U, "alpha-1"}},
    {{"_psyche-wrapper", "alpha", "1200", "4294967296", "alpha-1"}, ErrorKind::InvalidValue},
    {{"_psyche-wrapper", "alpha", "twelve", "3", "alpha-1"}, ErrorKind::InvalidValue},
    {{"_psyche-wrapper", "alpha", "1200", "3"}, ErrorKind::MissingRequiredArgument},
    {{"_spine-wrapper", "sp", "to"}, SpineWrapper{"sp", "to"}},
    {{"_spine-wrapper", "sp"}, ErrorKind::MissingRequiredArgument},
    {{"_touch-wrapper", "sp", "to"}, TouchWrapper{"sp", "to"}},
    {{"doctor"}, Doctor{false}},
    {{"doctor", "--fix"}, Doctor{true}},
    {{"_echo-commune", "u", "s", "p"}, EchoCommune{false, false, "u", "s", "p"}},
    {{"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"},
     EchoCommune{true, true, "u", "s", "p"}},
    {{"_echo-commune", "--force", "u", "s", "p"}, EchoCommune{true, false, "u", "s", "p"}},
    {{"_echo-commune", "--forward-to-self", "u", "s", "p"},
     EchoCommune{false, true, "u", "s", "p"}},
    {{"_echo-commune", "u", "--force", "s", "p"}, EchoCommune{true, false, "u", "s", "p"}},
    {{"_echo-commune", "--force", "u", "s"}, ErrorKind::MissingRequiredArgument},

    // a value never swallows the option after it: a next word that begins
    // with "-" (a lone "-" excepted) is no value; such a value is written
    // with "=", also in the short form
    {{"live", "signoff", "x", "-m", "--all"}, ErrorKind::WrongNumberOfValues},
    {{"live", "signoff", "x", "--message", "-m"}, ErrorKind::WrongNumberOfValues},
    {{"live", "signoff", "x", "-m"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "x", "--session-id", "--once"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "x", "--session-id", "-x"}, ErrorKind::WrongNumberOfValues},
    {{"poll", "x", "--timeout", "--once"}, ErrorKind::WrongNumberOfValues},
    {{"send", "a", "--reply-to", "--deferred"}, ErrorKind::WrongNumberOfValues},
    {{"send", "a", "--reply-to", "--"}, ErrorKind::WrongNumberOfValues},
    {{"live", "pick-spec", "--resolve", "-h"}, ErrorKind::WrongNumberOfValues},
    {{"new-alarm", "--message-file", "--", "a", "+1h"}, ErrorKind::WrongNumberOfValues},
    {{"live", "signoff", "x", "-m=--all"}, live_cmd(live::Signoff{"x", std::nullopt, "--all"})},
    {{"live", "signoff", "x", "--message=--all"},
     live_cmd(live::Signoff{"x", std::nullopt, "--all"})},
    {{"live", "signoff", "x", "-m=-"}, live_cmd(live::Signoff{"x", std::nullopt, "-"})},
    {{"live", "signoff", "x", "-m", "-"}, live_cmd(live::Signoff{"x", std::nullopt, "-"})},
    {{"live", "signoff", "x", "-m-x"}, live_cmd(live::Signoff{"x", std::nullopt, "-x"})},
    {{"live", "signoff", "x", "-m=a=b"}, live_cmd(live::Signoff{"x", std::nullopt, "a=b"})},
    {{"live", "signoff", "x", "--message=", "y"}, live_cmd(live::Signoff{"x", "y", ""})},
    {{"live", "signoff", "x", "-m", "bye -all"},
     live_cmd(live::Signoff{"x", std::nullopt, "bye -all"})},
    {{"poll", "x", "--session-id=--once"}, Poll{.id = "x", .session_id = "--once"}},
    {{"poll", "x", "--session-id=-x", "--once"}, Poll{.id = "x", .session_id = "-x", .once = true}},
    {{"send", "a", "--reply-to=--deferred"}, Send{.target = "a", .reply_to = "--deferred"}},
    {{"send", "a", "--reply-to", "a", "--deferred"},
     Send{.target = "a", .reply_to = "a", .deferred = true}},
    {{"new-alarm", "--message-file=-", "a", "+1h"}, NewAlarm{"a", "+1h", "-", {}}},

    // the root level
    {{"frobnicate"}, ErrorKind::InvalidSubcommand},
    {{"--bogus"}, ErrorKind::UnknownArgument},
    {{"setup", "--version"}, ErrorKind::UnknownArgument},  // the version flag is on the root only
};

// Parses each row and takes one of two branches by the kind of outcome the row wants. The ASSERT
// checks leave the whole test at once, so a row that is accepted instead of refused, or the
// reverse, also ends the run for the rows after it; the EXPECT checks let the loop go on.
TEST(CliCommandLine, EachLineYieldsItsRecordOrRefusal) {
    for (const auto& c : kCases) {
        // The trace lasts for one pass of the loop and is added to each failure within it. Without
        // it a failed check would show only this shared source position and not the row.
        SCOPED_TRACE(joined(c.words));
        auto parsed = parse_words(c.words);
        // get_if gives null when the row wants a refusal, so in the else branch the variant is
        // known to hold an ErrorKind and std::get cannot throw there.
        if (const auto* want = std::get_if<Commands>(&c.want)) {
            // This has to be fatal, as the lines below read value(). The streamed text is
            // evaluated only when the check fails, which is just when there is an error to read.
            ASSERT_TRUE(parsed.ok()) << parsed.error().rendered;
            // The parsed result holds its command as an optional, so success alone does not prove
            // that a command was stored. Both comparisons below dereference it.
            ASSERT_TRUE(parsed.value().command.has_value());
            // Comparing the texts first makes a mismatch readable, since both records are printed
            // in full.
            EXPECT_EQ(debug_string(*parsed.value().command), debug_string(*want));
            // The records themselves must be equal too. This catches a difference that the debug
            // text might not show, and on its own it would report no more than "false".
            EXPECT_TRUE(*parsed.value().command == *want);
        } else {
            // The mirror of the check above: error() is read below, so an accepted line must stop
            // here. The record it was wrongly parsed into is printed.
            ASSERT_FALSE(parsed.ok()) << debug_string(parsed.value());
            const ParseError& e = parsed.error();
            // The kinds are compared as integers, so a mismatch prints two numbers; the rendered
            // text is added to tell which refusal was really met.
            EXPECT_EQ(static_cast<int>(e.kind), static_cast<int>(std::get<ErrorKind>(c.want)))
                << e.rendered;
            // All refusals in the table share one exit code, whatever their kind. That includes
            // the bare "live" line, whose kind is DisplayHelpOnMissingArgument: help shown because
            // a subcommand is missing still counts as a usage error.
            EXPECT_EQ(e.exit_code, kUsageExitCode);
            // For the same reason that help must not be marked for standard output, where a script
            // reading the program's output would take it for a result.
            EXPECT_FALSE(e.to_stdout);
            EXPECT_FALSE(e.rendered.empty());
        }
    }
}

// The table above checks only the kind of a refusal; this test fixes its wording. When several
// arguments are missing, only the first in declared order is named: "_psyche-wrapper alpha" lacks
// three more words, and the message speaks of period alone.
TEST(CliCommandLine, MissingRequiredArgumentNamesTheFirstMissingId) {
    struct Want {
        std::vector<std::string> words;
        std::string message;
    };
    // The names expected are the argument ids, with underscores. In the "_echo-commune --force"
    // row the flag does not count as a positional, so the first of the three, session_uuid, is
    // still the missing one.
    const std::vector<Want> wants = {
        {{"live", "pulse-wait"}, "the following required argument was not provided: seconds"},
        {{"_psyche-wrapper", "alpha"}, "the following required argument was not provided: period"},
        {{"_echo-commune", "--force"},
         "the following required argument was not provided: session_uuid"},
        {{"new-alarm", "a"}, "the following required argument was not provided: time_spec"},
    };
    for (const auto& w : wants) {
        SCOPED_TRACE(joined(w.words));
        auto parsed = parse_words(w.words);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message, w.message);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test that yields 0 or npos. The newline in the pattern proves that nothing
        // follows the message on its line.
        EXPECT_EQ(parsed.error().rendered.rfind("error: " + w.message + "\n", 0), 0U)
            << parsed.error().rendered;
    }
}

// A positional value too many is named, whether it stands before or after
// the "--" that ends the options; "--" itself is never the word refused.
TEST(CliCommandLine, AnExtraPositionalIsTheWordNamed) {
    // The "--" that ends the options is not counted as a value, but a second one is an ordinary
    // word. In "send -- abc al --" the values are abc, al and "--", and since send takes two, the
    // third is refused. With "extra more" left over, the first of them is named. setup also takes
    // two and whoami none, which covers a different limit in each case.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"send", "abc", "al", "extra"}, "extra"},
        {{"send", "--", "abc", "al", "extra"}, "extra"},
        {{"send", "abc", "--", "al", "extra"}, "extra"},
        {{"send", "abc", "al", "--", "extra", "more"}, "extra"},
        {{"send", "--", "abc", "al", "--"}, "--"},
        {{"setup", "a", "b", "--", "c"}, "c"},
        {{"whoami", "--", "x"}, "x"},
    };
    for (const auto& [words, extra] : cases) {
        SCOPED_TRACE(joined(words));
        auto parsed = parse_words(words);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(static_cast<int>(parsed.error().kind), static_cast<int>(ErrorKind::UnknownArgument));
        // The whole message is compared, so naming a neighbouring word, or the ending "--", fails
        // even though the kind would be the same.
        EXPECT_EQ(parsed.error().message, "unexpected argument '" + extra + "' found");
    }
    // Within the declared count, "--" only ends the options.
    auto parsed = parse_words({"send", "--", "-abc", "al"});
    // Without the "--", the word "-abc" would be read as an option. After it the word is taken as
    // the target, dash included.
    ASSERT_TRUE(parsed.ok()) << parsed.error().rendered;
    // The fields left out keep their defaults, so the comparison also shows that the "--" did not
    // end up in any field.
    const Commands want = Send{.target = "-abc", .from = "al"};
    EXPECT_TRUE(*parsed.value().command == want);
}

// Here --deferred is a valid option standing where the value of --reply-to should be. It must not
// be swallowed as that value, and the refusal has to tell the user how to write it if it was meant
// as one.
TEST(CliCommandLine, AMissingValueShowsHowToPassADashValue) {
    auto parsed = parse_words({"send", "a", "--reply-to", "--deferred"});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message,
              "a value is required for '--reply-to <REPLY_TO>' but none was supplied");
    // The hint is built from the words actually typed, joined with "=", the form in which a value
    // may begin with a dash. It is searched for within the rendered text, so the lines around it
    // may change freely.
    EXPECT_NE(parsed.error().rendered.find(
                  "to pass '--deferred' as a value, use '--reply-to=--deferred'"),
              std::string::npos)
        << parsed.error().rendered;
}

// A near miss is refused, never run as the command it resembles. The message repeats the word as
// typed, and the suggestion appears only in the rendered text.
TEST(CliCommandLine, UnknownCommandSuggestsAShownName) {
    auto parsed = parse_words({"lst"});
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message, "unrecognized subcommand 'lst'");
    // The quotes are part of the search: they keep a longer name such as 'list-working' from
    // passing as the suggestion, and the echoed 'lst' does not match either.
    EXPECT_NE(parsed.error().rendered.find("'list'"), std::string::npos) << parsed.error().rendered;
}

}  // namespace
}  // namespace rook::cli
