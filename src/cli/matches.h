#pragma once
// The parser's result for one command level and the steps that turn it into
// the typed records of commands.h.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "platform/result.h"

namespace rook::cli {

enum class ErrorKind {
    DisplayHelp,                   // a help request: help printed, exit 0
    DisplayVersion,                // the version request: version printed, exit 0
    DisplayHelpOnMissingArgument,  // bare `rook` or bare `live`: help shown as an error
    MissingSubcommand,
    InvalidSubcommand,
    MissingRequiredArgument,
    UnknownArgument,
    InvalidValue,
    ArgumentConflict,
    WrongNumberOfValues,
    ArgumentUsedTwice,
};

// A command line that yields no command: a refusal, or a help or version
// request. `message` is the bare message ("the following required argument
// was not provided: seconds"); `rendered` is everything the program prints.
struct ParseError {
    ErrorKind kind = ErrorKind::InvalidValue;
    std::string message;
    std::string rendered;
    int exit_code = 2;
    bool to_stdout = false;  // help and version go to standard output
};

// Exit status of a refused command line.
inline constexpr int kUsageExitCode = 2;

// Values by argument id for one command level, and the chosen subcommand
// with its own result. Flags always hold "true" or "false", defaulted
// arguments their default, list arguments every word (possibly none);
// optional arguments that were not given are missing.
struct ArgMatches {
    std::map<std::string, std::vector<std::string>, std::less<>> values;
    std::optional<std::string> subcommand;
    std::unique_ptr<ArgMatches> subcommand_matches;
};

// True for exactly the 29 top-level command names.
bool is_command_name(std::string_view name);

// Build the records from a level's result, consuming its values. Errors:
// "a subcommand is required but one was not provided", "the subcommand
// '{name}' wasn't recognized", "the following required argument was not
// provided: {id}".
Result<Commands, ParseError> commands_from_matches(ArgMatches&& matches);
Result<LiveCommands, ParseError> live_commands_from_matches(ArgMatches&& matches);

// Strict unsigned decimal: digits only, within range.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text);

}  // namespace rook::cli
