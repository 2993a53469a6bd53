#pragma once
// What a path names, asked without following a symbolic link at its end:
// the home tree's scans take a link for what it is, never for its target.

#include <filesystem>

namespace rook::platform {

// A directory itself, not a link to one; false when it cannot be examined.
bool is_real_directory(const std::filesystem::path& path);

// Something (a link too, even a dangling one) is there; false when it cannot
// be examined.
bool exists_no_follow(const std::filesystem::path& path);

}  // namespace rook::platform
