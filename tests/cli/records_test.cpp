// Declarations against records: every declared command reaches its own
// variant, the record builders' guard errors, and the help pages.

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "cli/app_tree.h"
#include "cli/commands.h"
#include "cli/definition.h"
#include "cli/matches.h"
#include "cli/parse.h"

namespace rook::cli {
namespace {

// The shortest command line a declaration accepts: "1" for each required
// positional (a valid text and a valid number alike).
std::vector<std::string> minimal_line(const std::vector<std::string>& prefix,
                                      const CommandDecl& decl) {
    std::vector<std::string> args{"rook"};
    args.insert(args.end(), prefix.begin(), prefix.end());
    args.emplace_back(decl.name);
    // Options and optional positionals stay out of the line, so a declaration with two required
    // positionals gives "rook name 1 1".
    for (const auto& a : decl.args)
        if (a.positional && a.required) args.emplace_back("1");
    return args;
}

TEST(CliDeclarations, EveryCommandParsesIntoTheVariantAtItsPosition) {
    const auto commands = define_commands();
    // Equal sizes let one index serve as both the position in the declarations and the variant's
    // index. The test stops here otherwise, since the loop would compare unrelated entries.
    ASSERT_EQ(commands.size(), std::variant_size_v<Commands>);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const CommandDecl& decl = commands[i];
        SCOPED_TRACE(std::string(decl.name));
        EXPECT_TRUE(is_command_name(decl.name));
        // A command with subcommands cannot run by itself: "rook live" is answered with its help
        // as an error, so it has no minimal line of this form.
        if (!decl.subcommands.empty()) continue;  // `live`, below
        auto parsed = parse_cli(minimal_line({}, decl));
        ASSERT_TRUE(parsed.ok()) << parsed.error().rendered;
        // The order of the declarations must equal the order of the alternatives in Commands. An
        // entry inserted in the middle of just one of them shifts the later positions and fails
        // here under the traced name.
        EXPECT_EQ(parsed.value().command->index(), i);
        // Goes the other way, from the parsed variant back to the declared name, so a wrong entry
        // in command_name shows even when the index is right.
        EXPECT_EQ(command_name(*parsed.value().command), decl.name);
    }
}

TEST(CliDeclarations, EveryLiveSubcommandParsesIntoTheVariantAtItsPosition) {
    const CommandDecl* live_decl = root_command().find_subcommand("live");
    // The pointer is dereferenced in the next lines, so a null one has to end the test here.
    ASSERT_NE(live_decl, nullptr);
    ASSERT_EQ(live_decl->subcommands.size(), std::variant_size_v<LiveCommands>);
    for (std::size_t i = 0; i < live_decl->subcommands.size(); ++i) {
        const CommandDecl& decl = live_decl->subcommands[i];
        SCOPED_TRACE(std::string(decl.name));
        EXPECT_FALSE(decl.hidden);
        auto parsed = parse_cli(minimal_line({"live"}, decl));
        ASSERT_TRUE(parsed.ok()) << parsed.error().rendered;
        // std::get throws if the outer command is anything but Live, so this line also checks that
        // the "live" prefix was honoured.
        const auto& live = std::get<Live>(*parsed.value().command);
        EXPECT_EQ(live.command.index(), i);
        EXPECT_EQ(live_command_name(live.command), decl.name);
    }
}

TEST(CliDeclarations, CommandNamesAreExactlyTheTwentyNine) {
    // Near misses of real names: the built-in help, the aliases deliver and ask, other letter
    // case, a subcommand of live, and an underscore where the command has a hyphen. The match has
    // to be exact and covers top-level names alone.
    for (const char* other :
         {"help", "deliver", "ask", "", "Setup", "SETUP", "start", "_psyche_wrapper"})
        EXPECT_FALSE(is_command_name(other)) << other;
}

// Builds by hand the nested matches for one chosen subcommand, so the builders can be called
// without the parser in front of them. The inner matches are moved into a heap object owned by the
// outer ones; a caller with a named ArgMatches gives it up with std::move.
ArgMatches with_subcommand(std::string name, ArgMatches inner) {
    ArgMatches m;
    m.subcommand = std::move(name);
    m.subcommand_matches = std::make_unique<ArgMatches>(std::move(inner));
    return m;
}

TEST(CliRecordBuilders, GuardErrorsCarryTheirExactTexts) {
    // The builders are called directly here, so `message` is the bare text, without the "error: "
    // prefix and usage of a rendered refusal.
    auto none = commands_from_matches(ArgMatches{});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, ErrorKind::MissingSubcommand);
    EXPECT_EQ(none.error().message, "a subcommand is required but one was not provided");

    auto unknown = commands_from_matches(with_subcommand("bogus", {}));
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().kind, ErrorKind::InvalidSubcommand);
    EXPECT_EQ(unknown.error().message, "the subcommand 'bogus' wasn't recognized");

    // Several values missing: the first in field order is named.
    ArgMatches wrapper;
    // The wrapper's fields run self_id, period, gen, session_name. With the first and the last
    // given, two are missing in between, and the error names period, the earlier one.
    wrapper.values["self_id"] = {"alpha"};
    wrapper.values["session_name"] = {"alpha-1"};
    auto missing = commands_from_matches(with_subcommand("_psyche-wrapper", std::move(wrapper)));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, ErrorKind::MissingRequiredArgument);
    EXPECT_EQ(missing.error().message, "the following required argument was not provided: period");

    // A flag without a value fails like a required field.
    ArgMatches doctor;
    // An absent `fix` is not taken for false. Whatever fills the matches must store a value for
    // the flag even when it is off, or the record cannot be built.
    auto no_flag = commands_from_matches(with_subcommand("doctor", std::move(doctor)));
    ASSERT_FALSE(no_flag.ok());
    EXPECT_EQ(no_flag.error().message, "the following required argument was not provided: fix");

    // `live` without a chosen subcommand passes the inner error on.
    auto bare_live = commands_from_matches(with_subcommand("live", {}));
    ASSERT_FALSE(bare_live.ok());
    EXPECT_EQ(bare_live.error().message, "a subcommand is required but one was not provided");

    // The builder for live subcommands is called directly and words an unknown name just as the
    // top-level builder does.
    auto live_unknown = live_commands_from_matches(with_subcommand("timed-pulse", {}));
    ASSERT_FALSE(live_unknown.ok());
    EXPECT_EQ(live_unknown.error().message, "the subcommand 'timed-pulse' wasn't recognized");
}

TEST(CliRecordBuilders, BuildsFromValuesByIdAndLeavesOptionalsAbsent) {
    ArgMatches alarm;
    // Values are stored under the argument's id as a list of strings, so a single value is a list
    // of one.
    alarm.values["self_id"] = {"test-id"};
    alarm.values["time_spec"] = {"+1h"};
    auto built = commands_from_matches(with_subcommand("new-alarm", std::move(alarm)));
    ASSERT_TRUE(built.ok()) << built.error().message;
    // The two arguments left out are no error here: the optional message_file reads None and the
    // repeatable message an empty list, unlike a missing required field.
    EXPECT_EQ(
        debug_string(built.value()),
        "NewAlarm { self_id: \"test-id\", time_spec: \"+1h\", message_file: None, message: [] }");
}

TEST(CliRecordBuilders, CliIsEmptyForNoCommandOrAnUnknownName) {
    // cli_from_matches is more lenient than commands_from_matches: the same empty matches that
    // give MissingSubcommand there give a Cli without a command here.
    auto empty = cli_from_matches(ArgMatches{});
    ASSERT_TRUE(empty.ok());
    EXPECT_FALSE(empty.value().command.has_value());
    EXPECT_EQ(debug_string(empty.value()), "Cli { command: None }");

    // help is not one of the declared commands, so it also ends as an absent command instead of
    // InvalidSubcommand.
    auto help = cli_from_matches(with_subcommand("help", {}));
    ASSERT_TRUE(help.ok());
    EXPECT_FALSE(help.value().command.has_value());
}

TEST(CliRecordBuilders, DiagnosticTextNamesVariantAndFieldsInOrder) {
    // The braces initialise Signoff by position, as id, has_psyche and message, so reordering its
    // fields changes the expected text. Absent optionals print None, present ones Some(...), and
    // each quotation mark inside the message comes out with a backslash before it.
    Cli cli{Commands{Live{live::Signoff{"a", std::nullopt, "say \"bye\""}}}};
    EXPECT_EQ(debug_string(cli),
              "Cli { command: Some(Live { command: Signoff { id: \"a\", has_psyche: None, message: "
              "Some(\"say \\\"bye\\\"\") } }) }");
    // A record without fields prints its bare name, with no braces.
    EXPECT_EQ(debug_string(Commands{Whoami{}}), "Whoami");
}

TEST(CliNumbers, OnlyPlainDecimalDigitsWithinRange) {
    EXPECT_EQ(parse_decimal_u64("0"), 0U);
    // The largest 64-bit value is still accepted; the list below holds the number one above it,
    // which must give no value instead of wrapping to 0.
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), 18446744073709551615ULL);
    // Leading zeros are allowed and do not switch to octal.
    EXPECT_EQ(parse_decimal_u64("007"), 7U);
    // No sign, blank, base prefix, exponent, unit or fraction gets through. text::parse_count
    // differs here, as it accepts a leading plus.
    for (const char* bad :
         {"", "18446744073709551616", "-1", "+1", "0x10", "1e3", " 1", "1 ", "5s", "1.0"})
        EXPECT_FALSE(parse_decimal_u64(bad).has_value()) << bad;
    // The 32-bit form has its own limit: 4294967296 fits 64 bits but must be refused, not cut down
    // to 0.
    EXPECT_EQ(parse_decimal_u32("4294967295"), 4294967295U);
    EXPECT_FALSE(parse_decimal_u32("4294967296").has_value());
}

// Help pages.

ParseError request(const std::vector<std::string>& words) {
    // Help and version requests come back from parse_cli as errors, just as refused lines do, so
    // one helper serves them all.
    std::vector<std::string> args{"rook"};
    args.insert(args.end(), words.begin(), words.end());
    auto parsed = parse_cli(args);
    // ASSERT_* needs a function that returns void, so this only records the failure. The return
    // below then gives an empty ParseError, so that error() is not asked of a successful parse.
    EXPECT_FALSE(parsed.ok());
    return parsed.ok() ? ParseError{} : parsed.error();
}

// Position of a command's row ("  name  ...") in a help page, or npos.
std::size_t row(const std::string& help, std::string_view name) {
    // The line feed and two blanks tie the name to the start of a row, and the trailing blank to
    // its end: "list" does not match the row of list-psyches, nor "signoff" that of amend-signoff.
    const std::string needle = "\n  " + std::string(name) + " ";
    return help.find(needle);
}

TEST(CliHelp, RootListsShownCommandsInOrderAndNoHiddenOnesOrAliases) {
    const std::string help = help_text({});
    EXPECT_EQ(help.rfind("Carrier rook messaging for Claude Code\n", 0), 0U) << help;
    // Zero works as the start because the title line stands first, so the line feed before any row
    // lies beyond position 0.
    std::size_t last = 0;
    for (const auto& decl : define_commands()) {
        SCOPED_TRACE(std::string(decl.name));
        const std::size_t at = row(help, decl.name);
        if (decl.hidden) {
            EXPECT_EQ(at, std::string::npos);
        } else {
            // npos is the largest size_t, so a missing row would pass the order check below and
            // spoil `last` for the rows after it. This check has to come first and stop the test.
            ASSERT_NE(at, std::string::npos);
            EXPECT_GT(at, last);
            last = at;
        }
    }
    // These are aliases of send and ring: they have help pages but no rows of their own.
    EXPECT_EQ(row(help, "deliver"), std::string::npos);
    EXPECT_EQ(row(help, "ask"), std::string::npos);
    // The built-in help is not among define_commands, so the loop above does not cover its row.
    EXPECT_NE(row(help, "help"), std::string::npos);
}

TEST(CliHelp, LiveListsAllFifteenSubcommandsInOrder) {
    const std::string help = help_text({"live"});
    std::size_t last = 0;
    // The names are written out here instead of being read from the declarations, so renaming or
    // reordering a live subcommand has to be repeated in this list.
    for (const char* name : {"start", "stop", "list", "commune", "pulse-wait", "list-psyches",
                             "psyche-download", "clear-psyche", "suppress-drift", "revive",
                             "boot-spine", "signoff", "amend-signoff", "fork", "pick-spec"}) {
        const std::size_t at = row(help, name);
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_GT(at, last) << name;
        last = at;
    }
}

TEST(CliHelp, RequestsPrintToStandardOutputAndSucceed) {
    struct Same {
        std::vector<std::string> words;
        std::vector<std::string> page;  // the command path whose help is expected
    };
    // The flag, the help command at the root and the help command under live must all lead to one
    // page, and an alias to the page of the command it stands for.
    const std::vector<Same> cases = {
        {{"--help"}, {}},
        {{"-h"}, {}},
        {{"help"}, {}},
        {{"help", "live"}, {"live"}},
        {{"live", "--help"}, {"live"}},
        {{"help", "live", "start"}, {"live", "start"}},
        {{"live", "help", "start"}, {"live", "start"}},
        {{"live", "start", "-h"}, {"live", "start"}},
        {{"help", "deliver"}, {"send"}},
        {{"ask", "--help"}, {"ring"}},
        {{"help", "hook-check"}, {"hook-check"}},  // hidden commands still have a page
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const ParseError e = request(c.words);
        EXPECT_EQ(e.kind, ErrorKind::DisplayHelp);
        EXPECT_EQ(e.exit_code, 0);
        EXPECT_TRUE(e.to_stdout);
        EXPECT_EQ(e.rendered, help_text(c.page));
    }
}

TEST(CliHelp, BareProgramAndBareLiveShowHelpAsAnError) {
    // The page is the one --help gives; the kind, the status and the stream tell the two cases
    // apart.
    const ParseError bare = request({});
    EXPECT_EQ(bare.kind, ErrorKind::DisplayHelpOnMissingArgument);
    EXPECT_NE(bare.exit_code, 0);
    EXPECT_FALSE(bare.to_stdout);
    EXPECT_EQ(bare.rendered, help_text({}));

    const ParseError live = request({"live"});
    EXPECT_EQ(live.kind, ErrorKind::DisplayHelpOnMissingArgument);
    EXPECT_NE(live.exit_code, 0);
    EXPECT_EQ(live.rendered, help_text({"live"}));

    // An unknown name after help is refused, at the root as well as under live, instead of falling
    // back to the parent's page.
    EXPECT_EQ(request({"help", "nosuch"}).kind, ErrorKind::InvalidSubcommand);
    EXPECT_EQ(request({"help", "live", "timed-pulse"}).kind, ErrorKind::InvalidSubcommand);
}

TEST(CliHelp, VersionOnTheRoot) {
    const ParseError e = request({"--version"});
    EXPECT_EQ(e.kind, ErrorKind::DisplayVersion);
    EXPECT_EQ(e.exit_code, 0);
    EXPECT_TRUE(e.to_stdout);
    // The same literal stands in the test of the built program, so a new version number has to be
    // entered in both.
    EXPECT_EQ(e.rendered, "rook 1.10.24\n");
}

TEST(CliHelp, PagesCarryTheDeclaredTextsAndValueNames) {
    struct Page {
        std::vector<std::string> path;
        std::string text;
    };
    // Value names are the option's name in capitals with underscores for hyphens, such as
    // PULSE_INTERVAL for --pulse-interval. Since each text is searched for as one piece, a page
    // that broke a line inside one of them would fail.
    const std::vector<Page> pages = {
        {{"hook-idle"}, "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)"},
        {{"version-remind"}, "(sentinel rollback → next Stop fires immediately → loop)"},
        {{"live", "suppress-drift"}, "(the \"Don't ask again\" answer)"},
        {{"poll"}, "--timeout TIMEOUT"},
        {{"poll"}, "TCP accept timeout in milliseconds (default: 500)"},
        {{"poll"}, "--pulse-interval PULSE_INTERVAL"},
        {{"poll"}, "--session-id SESSION_ID"},
        {{"new-alarm"}, "--message-file MESSAGE_FILE"},
        {{"_psyche-wrapper"}, "SELF_ID PERIOD GEN SESSION_NAME"},
        {{"_echo-commune"}, "`<EVENT type=\"echo_commune\" ...>` envelope"},
        {{"live", "signoff"}, "-m,--message MESSAGE"},
        {{"live", "pick-spec"}, "--resolve RESOLVE"},
        {{"send"}, "--reply-to REPLY_TO"},
    };
    for (const auto& p : pages) {
        const std::string help = help_text(p.path);
        EXPECT_NE(help.find(p.text), std::string::npos) << p.text << "\n" << help;
    }
}

// Every option and positional of every command, hidden commands and the
// built-in `help` included, says what it is for; no help text carries a
// tag of the program's own history.
TEST(CliHelp, EveryArgumentOfEveryCommandHasHelp) {
    // The walk goes over the built CLI11 tree, not the declarations, so arguments added while
    // building it are checked as well.
    AppTree tree;
    std::vector<std::string> missing;
    std::set<std::string> visited;
    // A std::function, captured by reference, lets the lambda call itself for each level of
    // subcommands.
    std::function<void(CLI::App&, const std::string&)> walk = [&](CLI::App& app,
                                                                  const std::string& path) {
        visited.insert(path);
        for (const CLI::Option* option : app.get_options()) {
            if (option->get_description().empty())
                missing.push_back(path + " " + option->get_name());
        }
        // Without a filter CLI11 returns only the subcommands that were parsed, and nothing has
        // been parsed here. The filter that accepts all makes it return the declared ones, hidden
        // or not.
        for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
            walk(*sub, path + " " + sub->get_name());
        }
    };
    walk(*tree.root().app, "rook");
    // Comparing with an empty list, instead of asking empty(), makes a failure print the arguments
    // that lack help.
    EXPECT_EQ(missing, std::vector<std::string>{});
    // Proves that the walk got to nested and built-in commands; a walk that reached nothing would
    // leave `missing` empty and pass.
    for (const char* path : {"rook poll", "rook _echo-commune", "rook live amend-signoff",
                             "rook live help", "rook plugin-unset-env"}) {
        EXPECT_TRUE(visited.contains(path)) << path;
    }
    // Starts with one empty path, which is the root page, and not with an empty list.
    std::vector<std::vector<std::string>> pages = {{}};
    for (const auto& command : root_command().subcommands) {
        pages.push_back({std::string(command.name)});
        for (const auto& sub : command.subcommands) {
            pages.push_back({std::string(command.name), std::string(sub.name)});
        }
    }
    for (const auto& page : pages) {
        const std::string help = help_text(page);
        for (const char* tag : {"D-0", "D-1", "D8", "D12", "hotfix", "Phase ", "AUQ"}) {
            EXPECT_EQ(help.find(tag), std::string::npos) << tag << "\n" << help;
        }
    }
}

}  // namespace
}  // namespace rook::cli
