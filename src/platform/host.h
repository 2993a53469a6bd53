#pragma once
// Facts about this machine and this program.

#include <filesystem>
#include <string>

namespace rook::platform {

// COMPUTERNAME when it is set and not empty, else the host name
// (gethostname); the empty text when neither is known.
std::string machine_name();

// The running program's own executable, resolved (/proc/self/exe); empty
// when unknown. An executable that was replaced or removed on disk while it
// runs still gives the path it was started from.
std::filesystem::path current_exe();

// The executable path that a /proc/<pid>/exe link target names: the kernel
// marks a file removed since the start with " (deleted)", which is dropped
// unless a file of that very name exists.
std::filesystem::path exe_from_link_target(const std::filesystem::path& target);

}  // namespace rook::platform
