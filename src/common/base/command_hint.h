#pragma once
// How a hint in a warning or refusal names a command of this program for
// its reader to run: one place, so every hint says it the same way.

#include <string>
#include <string_view>

namespace rook {

// "`rook <args>`", for example rook_command("setup bob") is "`rook setup bob`".
std::string rook_command(std::string_view args);

}  // namespace rook
