#pragma once
// The parse entry: process arguments in, one typed command line out, or the
// refusal / help / version text that the program prints instead of running.

#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/matches.h"
#include "platform/result.h"

namespace rook::cli {

// `args` are the process arguments; the first is the program name and is not
// interpreted. Help and version requests come back as a ParseError of kind
// DisplayHelp / DisplayVersion with exit code 0 and text for standard output.
Result<Cli, ParseError> parse_cli(const std::vector<std::string>& args);

// Builds the Cli from the program level's result: a chosen command among the
// 29 becomes the record, any other result leaves `command` empty.
Result<Cli, ParseError> cli_from_matches(ArgMatches&& matches);

// The help page of the root command, of `live`, or of one command, named by
// the words after the program name ({} for the root).
std::string help_text(const std::vector<std::string>& command_path);

}  // namespace rook::cli
