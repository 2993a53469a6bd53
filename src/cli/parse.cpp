/*
 * Turns process arguments into one typed command record, or into the printed text of a refusal, a
 * help page or the version line. parse_cli walks down the command levels word by word, has
 * prescan_arguments normalise the words left over, parses them with CLI11 against the reached
 * command alone, and nests the collected values under the command names for cli_from_matches.
 * CLI11's parse exceptions end in parse_command, where translate rewords them. parse_hook_line and
 * parse_send_line are shortcuts that build no tree; when they return nothing, the line still has
 * to go through parse_cli.
 */
#include "cli/parse.h"

#include <algorithm>

#include "cli/app_tree.h"
#include "cli/prescan.h"

namespace rook::cli {

namespace {

// A lone "-" or an empty word is not a dash word, so in parse_cli it goes on to the subcommand
// lookup instead of being treated as an option.
bool is_dash_word(const std::string& w) {
    return w.size() > 1 && w[0] == '-';
}

ParseError help_request(const BoundCommand& command) {
    return {ErrorKind::DisplayHelp, {}, command.help(), 0, true};
}

// Same page as help_request, but with the usage exit code and not on standard output, because the
// line named no command to run.
ParseError help_as_error(const BoundCommand& command) {
    return {ErrorKind::DisplayHelpOnMissingArgument, {}, command.help(), kUsageExitCode, false};
}

// Builds the full printed text around the bare message: the error line, an optional tip, the usage
// of the command `where`, and the pointer to --help. An empty tip leaves its paragraph out.
ParseError refusal(const BoundCommand& where, ErrorKind kind, std::string message,
                   const std::string& tip = {}) {
    std::string text = "error: " + message + "\n";
    if (!tip.empty()) text += "\n  tip: " + tip + "\n";
    text += "\n" + where.usage() + "\nFor more information, try '--help'.\n";
    // The message is moved only here, after the text above has copied it.
    return {kind, std::move(message), std::move(text), kUsageExitCode, false};
}

ParseError refusal(const BoundCommand& where, Refusal r) {
    return refusal(where, r.kind, std::move(r.message), r.tip);
}

ParseError unknown_subcommand(const BoundCommand& level, const std::string& word) {
    std::vector<std::string> shown;
    for (const auto& sub : level.subcommands)
        if (!sub.decl->hidden) shown.emplace_back(sub.decl->name);
    // parse_cli handles "help" itself rather than as a subcommand of the level, so it has to be
    // added by hand to be suggested for a typo such as "hlep".
    shown.emplace_back("help");
    auto near = similar_name(word, shown);
    return refusal(level, ErrorKind::InvalidSubcommand, "unrecognized subcommand '" + word + "'",
                   near ? "a similar subcommand exists: '" + *near + "'" : "");
}

// Options of a level with subcommands, before the subcommand word.
ParseError level_option(const BoundCommand& level, const std::string& w, bool root) {
    if (w == "-h" || w == "--help") return help_request(level);
    // The version is answered at the root alone; `live --version` falls through to the unknown
    // argument refusal.
    if (root && w == "--version")
        return ParseError{ErrorKind::DisplayVersion,
                          {},
                          std::string(kProgramName) + " " + std::string(kVersion) + "\n",
                          0,
                          true};
    return refusal(level, ErrorKind::UnknownArgument, "unexpected argument '" + w + "' found");
}

// `help [COMMAND]...`: the help page of the named command. A help request
// among the words (`help --help`, `help -h`, `help help`) asks for help
// too: the page of the command named so far.
ParseError help_command(const BoundCommand& level, const std::vector<std::string>& words,
                        std::size_t from) {
    const BoundCommand* target = &level;
    for (std::size_t i = from; i < words.size(); ++i) {
        if (words[i] == "-h" || words[i] == "--help" || words[i] == "help") {
            return help_request(*target);
        }
        // Each word is looked up below the command found so far, so `help live x` searches x among
        // the subcommands of live and, if it is not there, refuses it with the usage of live.
        const BoundCommand* next = target->find_subcommand(words[i]);
        if (next == nullptr) return unknown_subcommand(*target, words[i]);
        target = next;
    }
    return help_request(*target);
}

// Finds the concrete exception type by dynamic_cast and rebuilds the message from the declarations
// and the parse state still held in the app and its options. A branch that finds no matching
// argument falls through to the generic refusal at the end, which uses the exception's own text.
ParseError translate(const BoundCommand& command, const CLI::ParseError& e) {
    if (dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
        // The first required argument in declaration order that got no value is the one named,
        // even when several are missing.
        for (const auto& [decl, option] : command.args)
            if (decl->required && option->count() == 0)
                return refusal(
                    command, ErrorKind::MissingRequiredArgument,
                    "the following required argument was not provided: " + std::string(decl->id));
    }
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        const auto extra = command.app->remaining();
        if (!extra.empty())
            return refusal(command, ErrorKind::UnknownArgument,
                           "unexpected argument '" + extra.front() + "' found");
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        for (const auto& [decl, option] : command.args) {
            if (decl->conflicts_with.empty() || option->count() == 0) continue;
            const ArgDecl* other = command.decl->find_arg(decl->conflicts_with);
            return refusal(command, ErrorKind::ArgumentConflict,
                           "the argument '" + decl->long_name() + "' cannot be used with '" +
                               (other ? other->long_name() : std::string(decl->conflicts_with)) +
                               "'");
        }
    }
    ErrorKind kind = ErrorKind::InvalidValue;
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr)
        kind = ErrorKind::WrongNumberOfValues;
    return refusal(command, kind, e.what());
}

// Parses the words after a command's name against that command alone.
Result<ArgMatches, ParseError> parse_command(const BoundCommand& command,
                                             const std::vector<std::string>& words) {
    auto scanned = prescan_arguments(*command.decl, words);
    if (!scanned) return err_of(refusal(command, scanned.error()));
    std::vector<std::string> reversed = std::move(scanned).value();
    std::reverse(reversed.begin(), reversed.end());
    // CLI11's vector overload of parse takes its words from the back, hence the reversal above.
    try {
        command.app->parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from CLI::ParseError, so this handler must stay ahead of the general
        // one, or --help would be reported as a refusal.
        return err_of(help_request(command));
    } catch (const CLI::ParseError& e) {
        return err_of(translate(command, e));
    }
    // The values are read out of the bound command's options, so this has to follow a successful
    // parse on the same command.
    return collect_matches(command);
}

// Wraps a result in one more command level; the new outer level has no values of its own.
ArgMatches chosen(std::string_view name, ArgMatches inner) {
    ArgMatches m;
    m.subcommand = std::string(name);
    m.subcommand_matches = std::make_unique<ArgMatches>(std::move(inner));
    return m;
}

}  // namespace

Result<Cli, ParseError> cli_from_matches(ArgMatches&& matches) {
    // Tested before the matches are moved away. A missing or unknown name gives an empty Cli here,
    // not an error.
    if (!matches.subcommand || !is_command_name(*matches.subcommand)) return Cli{};
    auto command = commands_from_matches(std::move(matches));
    if (!command) return err_of(command.error());
    return Cli{std::move(command).value()};
}

Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args, TreeScope scope) {
    const std::vector<std::string> words(args.empty() ? args.begin() : args.begin() + 1,
                                         args.end());
    // A first word that names a command (or its alias) never comes back to
    // the root level: only that command's part of the tree is needed. Every
    // other line (none, an option, `help`, an unknown word) is handled at
    // the root, whose help, usage and suggestions need the whole tree.
    std::string_view only;
    if (scope == TreeScope::Named && !words.empty()) {
        // An alias is replaced by the declared name, which is what the tree is then restricted to.
        if (const CommandDecl* named = root_command().find_subcommand(words.front()))
            only = named->name;
    }
    // `level` and `path` point into this tree, so it must live until the end of the function. The
    // results returned own their strings.
    const AppTree tree(only);
    const BoundCommand* level = &tree.root();
    if (words.empty()) return err_of(help_as_error(*level));

    // Walk down the command levels: options of the level, then a command word.
    std::vector<const BoundCommand*> path;
    std::size_t i = 0;
    while (!level->subcommands.empty()) {
        // Options are looked at before the end-of-words test, so `live --help` is a help request,
        // while bare `live` reaches the next line and shows the same page as an error.
        if (i < words.size() && is_dash_word(words[i]))
            return err_of(level_option(*level, words[i], path.empty()));
        if (i == words.size()) return err_of(help_as_error(*level));
        // After this step `i` is the index of the first word not yet consumed; the leaf command
        // gets the words from there on.
        const std::string& word = words[i++];
        if (word == "help") return err_of(help_command(*level, words, i));
        const BoundCommand* next = level->find_subcommand(word);
        if (next == nullptr) return err_of(unknown_subcommand(*level, word));
        path.push_back(next);
        level = next;
    }

    auto leaf = parse_command(
        *level, std::vector<std::string>(words.begin() + static_cast<long>(i), words.end()));
    if (!leaf) return err_of(leaf.error());
    ArgMatches matches = std::move(leaf).value();
    // Goes from the innermost command outwards, since each step wraps the previous result. A path
    // of live and then x first wraps the values in x and then in live, leaving live at the top.
    // The declared name is stored, so an alias never reaches the record builder.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        matches = chosen((*it)->decl->name, std::move(matches));

    auto cli = cli_from_matches(std::move(matches));
    if (!cli) {
        const auto& e = cli.error();
        // The record builder sees only the matches and not the command tree, so its kind and
        // message are rendered again here with the usage of the reached command.
        return err_of(refusal(*level, e.kind, e.message));
    }
    return cli;
}

std::optional<Cli> parse_hook_line(const std::vector<std::string>& args) {
    // The exact count matters: `hook-stop --help` has three words and must reach the full parser
    // to get its help page.
    if (args.size() != 2) return std::nullopt;
    const std::string& name = args[1];
    if (name == "hook-check") return Cli{HookCheck{}};
    if (name == "hook-prompt") return Cli{HookPrompt{}};
    if (name == "hook-idle") return Cli{HookIdle{}};
    if (name == "hook-subagent-start") return Cli{HookSubagentStart{}};
    if (name == "hook-subagent-stop") return Cli{HookSubagentStop{}};
    if (name == "hook-stop") return Cli{HookStop{}};
    if (name == "plugin-session-start") return Cli{PluginSessionStart{}};
    return std::nullopt;
}

std::optional<Cli> parse_send_line(const std::vector<std::string>& args) {
    if (args.size() < 3 || (args[1] != "send" && args[1] != "deliver")) return std::nullopt;
    // Only plain words: anything that could mean help, a refusal or an
    // option spelled another way is left to the parser.
    const auto plain = [](const std::string& w) { return !w.empty() && w[0] != '-'; };
    constexpr std::string_view kReplyTo = "--reply-to";
    Send send;
    std::size_t positionals = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        const std::string& w = args[i];
        if (plain(w)) {
            if (positionals == 0) {
                send.target = w;
            } else if (positionals == 1) {
                send.from = w;
            } else {
                return std::nullopt;
            }
            ++positionals;
        } else if (w == "--deferred") {
            if (send.deferred) return std::nullopt;
            send.deferred = true;
        } else if (w.starts_with(kReplyTo)) {
            // A repeated option is handed over instead of being overwritten, so that the full
            // parser can refuse it as used twice.
            if (send.reply_to) return std::nullopt;
            if (w.size() == kReplyTo.size()) {
                if (i + 1 == args.size() || !plain(args[i + 1])) return std::nullopt;
                // Steps over the value word, which would otherwise be counted as a positional on
                // the next round.
                send.reply_to = args[++i];
            } else if (w[kReplyTo.size()] == '=' && w.size() > kReplyTo.size() + 1) {
                send.reply_to = w.substr(kReplyTo.size() + 1);
            } else {
                return std::nullopt;
            }
        } else {
            return std::nullopt;
        }
    }
    // Options alone do not make a message: without a target the parser has to report the missing
    // argument.
    if (positionals == 0) return std::nullopt;
    return Cli{std::move(send)};
}

std::string help_text(const std::vector<std::string>& command_path) {
    const AppTree tree;
    const BoundCommand* target = &tree.root();
    for (const auto& name : command_path) {
        const BoundCommand* next = target->find_subcommand(name);
        // An unknown word ends the walk and the page of the last command found is returned, where
        // help_command would refuse the word.
        if (next == nullptr) break;
        target = next;
    }
    return target->help();
}

}  // namespace rook::cli
