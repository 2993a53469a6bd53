#pragma once
// Warnings of best-effort bookkeeping: one line on standard error that
// begins "WARNING: ". Some warnings are printed at most once per process.

#include <string_view>

namespace rook {

void warn(std::string_view message);

// Prints the warning only the first time `key` is seen in this process.
void warn_once(std::string_view key, std::string_view message);

}  // namespace rook
