#pragma once
// Facts about this machine and this program.

#include <filesystem>
#include <string>

namespace rook::platform {

// COMPUTERNAME when it is set and not empty, else the host name
// (gethostname); the empty text when neither is known.
std::string machine_name();

// The running program's own executable, resolved (/proc/self/exe); empty
// when unknown.
std::filesystem::path current_exe();

}  // namespace rook::platform
