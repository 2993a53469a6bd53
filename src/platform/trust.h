#pragma once
// Whether an executable found on disk may be started in place of the running
// program: only a file that nobody but this user (or root) could have put or
// changed there.

#include <filesystem>

namespace rook::platform {

// True when `path` is a regular file (not a symbolic link) that is
// executable, owned by the effective user or by root and writable by neither
// group nor others, and both the directory that holds it (the version
// directory) and that directory's parent (the plugin directory) are
// directories owned by the effective user or by root and writable by neither
// group nor others. Any failure to examine one of them gives false.
bool is_trusted_executable(const std::filesystem::path& path);

// True when `path` is a regular file (not a symbolic link) owned by the
// effective user or by root and writable by neither group nor others; its
// directories are not examined.
bool is_trusted_file(const std::filesystem::path& path);

}  // namespace rook::platform
