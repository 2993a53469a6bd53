/*
 * Judges a file by its type, owner and write bits, and for an executable also the two directories
 * above it, giving false at the first check that fails.
 */
#include "platform/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace rook::platform {

namespace fs = std::filesystem;

namespace {

bool owned_and_private(const struct stat& st) {
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool trusted_directory(const fs::path& dir) {
    if (dir.empty()) return false;
    struct stat st {};
    // stat follows links, so a linked directory is judged by its target; is_trusted_file uses
    // lstat and refuses links.
    if (::stat(dir.c_str(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && owned_and_private(st);
}

}  // namespace

bool is_trusted_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) && owned_and_private(st);
}

bool is_trusted_executable(const fs::path& path) {
    if (path.empty() || !path.has_filename()) return false;
    if (!is_trusted_file(path)) return false;
    if (::access(path.c_str(), X_OK) != 0) return false;
    std::error_code ec;
    // A bare "tool" has an empty parent, so the path is made absolute before its directories are
    // taken.
    fs::path absolute = path.is_absolute() ? path : fs::absolute(path, ec);
    if (ec) return false;
    fs::path version_dir = absolute.parent_path();
    fs::path plugin_dir = version_dir.parent_path();
    if (version_dir == absolute.root_path()) return false;
    return trusted_directory(version_dir) && trusted_directory(plugin_dir);
}

}  // namespace rook::platform
