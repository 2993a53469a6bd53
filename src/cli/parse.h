#pragma once
// The parse entry: process arguments in, one typed command line out, or the
// refusal / help / version text that the program prints instead of running.

#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/matches.h"
#include "platform/result.h"

namespace rook::cli {

// How much of the command-line tree a parse builds. Building every command
// costs more than the rest of a hook command's run, so a line that names a
// command builds only that command's part; `Whole` builds everything. Both
// yield the same record, refusal, help and error texts for every line.
enum class TreeScope { Named, Whole };

// `args` are the process arguments; the first is the program name and is not
// interpreted. Help and version requests come back as a ParseError of kind
// DisplayHelp / DisplayVersion with exit code 0 and text for standard output.
Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args,
                                  TreeScope scope = TreeScope::Named);

// The argument-less commands the assistant host runs as hooks, recognised
// without building any tree: `args` must be exactly the program name and
// the command's name. Any other list (extra words included) yields nothing
// and goes to parse_cli, which refuses or accepts it as always.
std::optional<Cli> parse_hook_line(const std::vector<std::string>& args);

// `send` (or `deliver`) with a target, an optional sender, `--reply-to`
// (with its value in the next word or after "=") and `--deferred`, each at
// most once and every value a plain word, recognised without building any
// tree. Every other line yields nothing and goes to parse_cli; what this
// accepts, parse_cli accepts as the same record.
std::optional<Cli> parse_send_line(const std::vector<std::string>& args);

// Builds the Cli from the program level's result: a chosen command among the
// 29 becomes the record, any other result leaves `command` empty.
Result<Cli, ParseError> cli_from_matches(ArgMatches&& matches);

// The help page of the root command, of `live`, or of one command, named by
// the words after the program name ({} for the root).
std::string help_text(const std::vector<std::string>& command_path);

}  // namespace rook::cli
