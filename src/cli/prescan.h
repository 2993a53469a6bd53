#pragma once
// Reads the words after a command name the way the command line is defined,
// before the parser library sees them: it recognises each option word and its
// value, refuses what the definitions do not allow (unknown options, a value
// on a flag, an option given twice, a dash word in a positional place) and
// marks where a trailing list begins, so that every later word is a list word.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/definition.h"
#include "cli/matches.h"
#include "platform/result.h"

namespace rook::cli {

struct Refusal {
    ErrorKind kind;
    std::string message;
    std::string tip;  // optional hint shown under the message
};

// Returns the words to hand to the parser: every option by its long name,
// a value given in the same word as "--name=value", and a "--" inserted
// before the first word of a trailing list. A value in the next word must
// not begin with "-" (a lone "-" excepted): such a word is read as the next
// option, and the option before it is refused for its missing value.
Result<std::vector<std::string>, Refusal> prescan_arguments(const CommandDecl& command,
                                                            const std::vector<std::string>& words);

// The candidate closest to `word` when it is a plausible misspelling.
std::optional<std::string> similar_name(std::string_view word,
                                        const std::vector<std::string>& candidates);

}  // namespace rook::cli
