#pragma once
// The few failures that stop the whole command (the home tree cannot be
// found or created, the clock reads before 1970). They print one line on
// standard error and end the process with a failure status.

#include <string>
#include <string_view>

namespace rook {

// Writes "{message}: {detail}" (or just the message when detail is empty)
// to standard error and exits with status 1.
[[noreturn]] void stop_command(std::string_view message, std::string_view detail = {});

}  // namespace rook
