#pragma once
// Hands a parsed command line to the entry point of the command it names.

#include <string>
#include <vector>

#include "cli/commands.h"

namespace rook::cli {

// Runs the command's entry point and returns its exit status. A command line
// without a command (which no accepted command line produces) shows the help
// on standard error and fails.
int dispatch(const Cli& cli);

// The whole program: parse `args` (the process arguments), print help,
// version or refusal texts, or dispatch. Returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace rook::cli
