/*
 * Compares paths purely as text, by normalizing both and looking at how the one is reached from
 * the other.
 */
#include "platform/path_inside.h"

#include <filesystem>

namespace rook::platform {

namespace fs = std::filesystem;

bool path_inside(std::string_view path, std::string_view dir) {
    if (path.empty() || dir.empty()) return false;
    const fs::path base = fs::path(dir).lexically_normal();
    // From /a/b, /a/b/c gives "c", /a/x gives "../x" and /a/b itself "."; an absolute and a
    // relative path give an empty result.
    const fs::path rel = fs::path(path).lexically_normal().lexically_relative(base);
    if (rel.empty() || rel == ".") return false;
    return *rel.begin() != "..";
}

bool path_inside_any(std::string_view path, const std::vector<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        if (path_inside(path, dir)) return true;
    }
    return false;
}

}  // namespace rook::platform
