/*
 * Both answer from a single look at the path itself, and a look that fails for whatever reason
 * counts as no.
 */
#include "platform/file_kind.h"

namespace rook::platform {

namespace fs = std::filesystem;

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::directory && !ec;
}

bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace rook::platform
