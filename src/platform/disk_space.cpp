/*
 * Tells how many bytes may still be written near a path, taking a number from the environment
 * before asking the file system.
 */
#include "platform/disk_space.h"

#include <sys/statvfs.h>

#include <charconv>
#include <cstdlib>
#include <string>

namespace rook::platform {

std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path) {
    if (const char* text = std::getenv(std::string(FREE_BYTES_TEST_ENV).c_str());
        text != nullptr && *text != '\0') {
        std::uint64_t bytes = 0;
        const char* end = text + std::char_traits<char>::length(text);
        const auto [at, ec] = std::from_chars(text, end, bytes);
        // The whole text must be digits: "12k" stops before its end and falls through to statvfs.
        if (ec == std::errc() && at == end) return bytes;
    }
    struct statvfs fs {};
    if (::statvfs(path.c_str(), &fs) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize);
}

}  // namespace rook::platform
