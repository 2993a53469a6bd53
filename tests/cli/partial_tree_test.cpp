// The parse that builds only the named command's part of the tree, and the
// hook lines recognised before any tree is built, against the whole tree:
// every command line must yield the same record, or the same refusal, help
// or version text, byte for byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli/parse.h"

namespace rook::cli {
namespace {

using Words = std::vector<std::string>;

// These lines carry no expected outcome: parsing with the whole tree is the reference. All three
// tests below walk the list, so an added line is also checked against both early recognisers. Many
// refused lines repeat a command name where a value belongs, such as "setup a b send" or "live
// start a start", so that picking the named command by anything but its position would show.
const std::vector<Words> kLines = {
    // the root level: help, version, nothing, unknown words and options
    {},
    {"--help"},
    {"-h"},
    {"--version"},
    {"-V"},
    {"--bogus"},
    {"frobnicate"},
    {"lst"},
    {"sned", "a"},
    {"Setup", "a"},
    {"help"},
    {"help", "send"},
    {"help", "deliver"},
    {"help", "live"},
    {"help", "live", "start"},
    {"help", "live", "nope"},
    {"help", "nope"},
    {"help", "hook-check"},
    {"help", "help"},
    {"--help", "send"},
    {"--version", "send"},
    // every command's help flag
    {"setup", "--help"},
    {"poll", "-h"},
    {"send", "--help"},
    {"deliver", "--help"},
    {"ring", "--help"},
    {"ask", "-h"},
    {"list", "--help"},
    {"whoami", "--help"},
    {"stop", "--help"},
    {"cleanup-session", "--help"},
    {"zan-setup", "--help"},
    {"reboot", "--help"},
    {"signoff", "--help"},
    {"stash", "--help"},
    {"reply", "--help"},
    {"session-resume", "--help"},
    {"plugin-session-start", "--help"},
    {"live", "--help"},
    {"live", "start", "--help"},
    {"live", "signoff", "-h"},
    {"new-alarm", "--help"},
    {"version-remind", "--help"},
    {"hook-subagent-start", "--help"},
    {"hook-subagent-stop", "--help"},
    {"hook-stop", "--help"},
    {"plugin-unset-env", "--help"},
    {"plugin-end-processes", "--help"},
    {"list-working", "--help"},
    {"_psyche-wrapper", "--help"},
    {"_spine-wrapper", "--help"},
    {"_touch-wrapper", "--help"},
    {"hook-check", "--help"},
    {"hook-idle", "--help"},
    {"hook-prompt", "--help"},
    {"doctor", "--help"},
    {"_echo-commune", "--help"},
    // accepted lines
    {"setup", "a"},
    {"setup", "a", "relay"},
    {"poll", "p1"},
    {"poll", "alpha-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"},
    {"poll", "--psyche", "--pulse-interval=1200", "--once", "alpha-psyche", "listen"},
    {"poll", "p1", "--timeout", "0", "--session-id", "0b9c", "--live", "--setup"},
    {"send", "b"},
    {"send", "b", "a", "--deferred", "--reply-to", "c"},
    {"deliver", "b", "a"},
    {"ring", "b"},
    {"ask", "b", "a"},
    {"list"},
    {"list", "--all", "--verbose"},
    {"list", "--offline", "--here", "--verbose"},
    {"whoami"},
    {"stop"},
    {"stop", "a", "--all"},
    {"cleanup-session"},
    {"cleanup-session", "s"},
    {"zan-setup"},
    {"reboot"},
    {"reboot", "a"},
    {"signoff", "a"},
    {"signoff", "a", "yes"},
    {"stash", "a"},
    {"reply", "s", "me"},
    {"session-resume"},
    {"plugin-session-start"},
    {"live", "start", "a", "--period", "60"},
    {"live", "stop", "--all"},
    {"live", "list", "--verbose"},
    {"live", "commune"},
    {"live", "pulse-wait", "5"},
    {"live", "list-psyches"},
    {"live", "psyche-download", "a"},
    {"live", "clear-psyche"},
    {"live", "suppress-drift", "a", "p"},
    {"live", "revive", "a"},
    {"live", "boot-spine", "a"},
    {"live", "signoff", "a", "yes", "-m", "bye"},
    {"live", "amend-signoff", "a", "more", "--words"},
    {"live", "fork", "a", "b", "--period", "120"},
    {"live", "pick-spec", "--resolve", "alpha"},
    {"new-alarm", "test-id", "+1h", "reminder", "body"},
    {"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
    {"new-alarm", "test-id", "+5m", "hello", "--message-file", "/tmp/x.txt"},
    {"new-alarm", "test-id", "+1h", "--", "-x"},
    {"new-alarm", "test-id", "+1h", "list", "setup"},
    {"version-remind", "1.10.9"},
    {"hook-subagent-start"},
    {"hook-subagent-stop"},
    {"hook-stop"},
    {"plugin-unset-env", "/a/tyx", "/b/tyx"},
    {"plugin-end-processes", "--purge", "/a/tyx"},
    {"list-working"},
    {"list-working", "a"},
    {"_psyche-wrapper", "alpha", "1200", "4294967295", "alpha-1"},
    {"_spine-wrapper", "sp", "to"},
    {"_touch-wrapper", "sp", "to"},
    {"hook-check"},
    {"hook-idle"},
    {"hook-prompt"},
    {"doctor"},
    {"doctor", "--fix"},
    {"_echo-commune", "--force", "--forward-to-self", "u", "s", "p"},
    {"_echo-commune", "u", "--force", "s", "p"},
    // refused lines: every kind of refusal, at every level
    {"setup"},
    {"setup", "a", "--all"},
    {"setup", "a", "b", "c"},
    {"setup", "a", "b", "send"},
    {"setup", "--version"},
    {"setup", "-x"},
    {"poll", "p1", "--timeout"},
    {"poll", "p1", "--timeout", "5s"},
    {"poll", "p1", "--timeout", "-1"},
    {"poll", "p1", "--pulse-interval", "18446744073709551616"},
    {"poll", "p1", "--once", "--once"},
    {"poll", "p1", "--once=yes"},
    {"poll", "p1", "--tim", "5"},
    {"send"},
    {"send", "a", "b", "c"},
    {"ring", "a", "--deferred"},
    {"ask"},
    {"list", "--offline", "--all"},
    {"list", "extra"},
    {"whoami", "send"},
    {"whoami", "extra"},
    {"zan-setup", "x"},
    {"session-resume", "help"},
    {"reply"},
    {"live"},
    {"live", "nope"},
    {"live", "strat", "a"},
    {"live", "timed-pulse", "test-id", "+1h", "body"},
    {"live", "--bogus"},
    {"live", "--version"},
    {"live", "help", "nope"},
    {"live", "pulse-wait"},
    {"live", "pulse-wait", "soon"},
    {"live", "start"},
    {"live", "start", "a", "start"},
    {"live", "signoff", "a", "-m"},
    {"live", "list", "--offline", "--all"},
    {"live", "fork", "a"},
    {"new-alarm", "test-id"},
    {"new-alarm", "test-id", "-5m"},
    {"new-alarm", "test-id", "+1h", "-x"},
    {"new-alarm", "test-id", "+1h", "--message-file="},
    {"new-alarm", "test-id", "+1h", "ok", "bad\xc3"},
    {"version-remind"},
    {"hook-subagent-start", "x"},
    {"_psyche-wrapper", "alpha", "1200", "4294967296", "alpha-1"},
    {"_psyche-wrapper", "alpha", "twelve", "3", "alpha-1"},
    {"_psyche-wrapper", "alpha", "1200", "3"},
    {"_spine-wrapper", "sp"},
    {"_echo-commune", "--force", "u", "s"},
    {"hook-check", "extra"},
    {"hook-check", "hook-check"},
    {"hook-check", "--bogus"},
    {"hook-prompt", "poll"},
    {"hook-idle", "x"},
    {"plugin-session-start", "x"},
    {"doctor", "--fix", "--fix"},
    {"doctor", "fix"},
};

// The empty line becomes just the program name, which is how a start without arguments reaches the
// parser.
Words with_program(const Words& words) {
    Words args{"rook"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// Builds the trace text with each word in its own quotes, so that an empty word stays visible as
// ''. The line without words gives an empty trace.
std::string quoted_line(const Words& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "'" : " '") + w + "'";
    return out;
}

// Runs each line through both scopes and compares everything the caller can see. No outcome is
// judged right or wrong here, only equal or different, so a mistake shared by both scopes has to
// be caught by tests with fixed expectations.
TEST(CliPartialTree, EveryLineParsesAsWithTheWholeTree) {
    for (const auto& words : kLines) {
        SCOPED_TRACE(quoted_line(words));
        const Words args = with_program(words);
        auto whole = parse_cli(args, TreeScope::Whole);
        auto named = parse_cli(args, TreeScope::Named);
        // Fatal, because from here on whole.ok() alone decides whether value() or error() is read
        // on both results.
        ASSERT_EQ(whole.ok(), named.ok());
        if (whole.ok()) {
            // The complete parse result is compared, not just the command inside it.
            EXPECT_EQ(debug_string(named.value()), debug_string(whole.value()));
            continue;
        }
        const ParseError& w = whole.error();
        const ParseError& n = named.error();
        EXPECT_EQ(static_cast<int>(n.kind), static_cast<int>(w.kind));
        EXPECT_EQ(n.message, w.message);
        // The rendered text is where a smaller tree is most likely to show. For "lst" or "sned a"
        // no command is named, yet the suggestion must still be drawn from the names of all
        // commands.
        EXPECT_EQ(n.rendered, w.rendered);
        EXPECT_EQ(n.exit_code, w.exit_code);
        // The exit code and the output stream are part of the contract as well: the same text sent
        // to the other stream would be a different result for a script.
        EXPECT_EQ(n.to_stdout, w.to_stdout);
    }
}

// Checks parse_hook_line in both directions: the bare hook lines must be recognised with the
// record the parser would give, and all other lines in the list must be declined.
TEST(CliPartialTree, HookLinesAreRecognisedExactlyAsTheParserAcceptsThem) {
    // Membership does not follow from the name: plugin-session-start belongs here, while
    // session-resume, also a command without arguments, does not and must be declined below.
    const Words hooks = {
        "hook-check",         "hook-prompt",          "hook-idle", "hook-subagent-start",
        "hook-subagent-stop", "plugin-session-start", "hook-stop"};
    for (const auto& name : hooks) {
        SCOPED_TRACE(name);
        const auto early = parse_hook_line({"rook", name});
        ASSERT_TRUE(early.has_value());
        auto whole = parse_cli({"rook", name}, TreeScope::Whole);
        ASSERT_TRUE(whole.ok()) << whole.error().rendered;
        EXPECT_EQ(debug_string(*early), debug_string(whole.value()));
    }
    // Anything else goes to the parser, which accepts or refuses it as always.
    for (const auto& words : kLines) {
        const Words args = with_program(words);
        // Only the bare hook names are skipped. Lines like "hook-check --help" or "hook-check
        // hook-check" stay in and must be declined, since a further word calls for help or a
        // refusal. The size test comes first because the list contains the empty line, which has
        // no words[0].
        if (words.size() == 1 && std::find(hooks.begin(), hooks.end(), words[0]) != hooks.end())
            continue;
        EXPECT_FALSE(parse_hook_line(args).has_value()) << quoted_line(words);
    }
    // The two shortest inputs: no program name at all, and a program name without a command.
    // Neither has a second word to look at, and both must give no value.
    EXPECT_FALSE(parse_hook_line({}).has_value());
    EXPECT_FALSE(parse_hook_line({"rook"}).has_value());
}

// Every send line of up to three words after the command, drawn from words
// that are plain, near-plain or option-like: what the early recognition
// accepts must be exactly the record of the whole tree, and it must leave
// every refusal and help request to the parser.
TEST(CliPartialTree, SendLinesAreRecognisedExactlyAsTheParserAcceptsThem) {
    // 14 words, chosen to sit close to the borders: "--reply-tox" only begins like an option,
    // "--reply-to=" carries an empty value, and "-" is the one dash word that may stand as a
    // separate value.
    const Words vocabulary = {"a",     "b-c", "x=y",      "help",         "--deferred",
                              "--reply-to", "--reply-to=a", "--reply-to=-x", "--reply-to=",
                              "--reply-tox", "-",   "--",     "-h",           ""};
    // Starts with the empty tail, so the command without any words is tried too. Each pass adds
    // all tails one word longer, so the list grows from 1 to 15, 211 and finally 2955.
    std::vector<Words> tails = {{}};
    for (std::size_t length = 1; length <= 3; ++length) {
        // The new tails are gathered apart, because appending to tails while the loop below
        // iterates over it would invalidate its iterators.
        std::vector<Words> longer;
        for (const auto& tail : tails) {
            // Only tails from the previous pass are extended. Extending the shorter ones again
            // would add the same lines a second time.
            if (tail.size() != length - 1) continue;
            for (const auto& w : vocabulary) {
                Words next = tail;
                next.push_back(w);
                longer.push_back(std::move(next));
            }
        }
        tails.insert(tails.end(), longer.begin(), longer.end());
    }
    for (const std::string command : {"send", "deliver"}) {
        for (const auto& tail : tails) {
            Words words{command};
            words.insert(words.end(), tail.begin(), tail.end());
            SCOPED_TRACE(quoted_line(words));
            const Words args = with_program(words);
            const auto early = parse_send_line(args);
            // Declining is always allowed, because the parser then handles the line. This makes
            // the check one-sided: a recogniser that declined everything would pass the loop,
            // which is why the everyday forms are required further down.
            if (!early) continue;
            auto whole = parse_cli(args, TreeScope::Whole);
            // A line accepted early but refused by the parser, or answered with help, fails here.
            ASSERT_TRUE(whole.ok()) << whole.error().rendered;
            EXPECT_EQ(debug_string(*early), debug_string(whole.value()));
        }
    }
    // The everyday forms do skip the parser.
    for (const Words& line : {Words{"send", "bob"}, Words{"send", "bob", "alice"},
                              Words{"deliver", "bob", "alice", "--reply-to", "bob"},
                              Words{"send", "bob", "--deferred"}}) {
        EXPECT_TRUE(parse_send_line(with_program(line)).has_value()) << quoted_line(line);
    }
    for (const auto& words : kLines) {
        // Lines of these two commands may go either way, so they are left out; the empty test
        // guards words[0]. For every other line a recognised send would mean the wrong command
        // runs.
        if (!words.empty() && (words[0] == "send" || words[0] == "deliver")) continue;
        EXPECT_FALSE(parse_send_line(with_program(words)).has_value()) << quoted_line(words);
    }
}

}  // namespace
}  // namespace rook::cli
