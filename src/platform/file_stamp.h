#pragma once
// What tells a file's versions apart without reading it: its inode (a file
// replaced by a rename is a new one), size, modification time and change
// time (moved by every write and change of mode, and by nothing a user can
// set back), and its number of links (for a directory, one more for each
// directory in it).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace rook::platform {

struct FileStamp {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t links = 0;
};

// The stamp of the file `path` names (symbolic links followed), or nothing
// when it cannot be examined.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The same for `relative` under the open directory `dir_fd`.
std::optional<FileStamp> file_stamp_at(int dir_fd, const char* relative);

// When the file `path` names was created: its birth time where the file
// system keeps one, else its last modification (which a writer that leaves
// an existing file untouched does not move). Nothing when it cannot be
// examined.
std::optional<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path);

}  // namespace rook::platform
