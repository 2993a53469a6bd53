#pragma once
// Warnings of best-effort bookkeeping: one line on standard error that
// begins "WARNING: ". Some warnings are printed at most once per process.

#include <string>
#include <string_view>

namespace rook {

void warn(std::string_view message);

// Prints the warning only the first time `key` is seen in this process.
void warn_once(std::string_view key, std::string_view message);

// A `rook` command line as a message that tells the user to run it names
// it: "$ROOK <args>" inside an assistant session (ROOK_SESSION_ID set and
// not empty), whose shell has the program's path in ROOK and may not have
// `rook` on its PATH, else "rook <args>".
std::string rook_command(std::string_view args);

}  // namespace rook
