/*
 * Turns the kernel's metadata of a path into values that can be compared or read as a time.
 * file_stamp goes through file_stamp_at with AT_FDCWD, which resolves a relative path against the
 * working directory.
 */
#include "platform/file_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace rook::platform {

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
    return file_stamp_at(AT_FDCWD, path.c_str());
}

std::optional<FileStamp> file_stamp_at(int dir_fd, const char* relative) {
    struct stat st {};
    if (::fstatat(dir_fd, relative, &st, 0) != 0) return std::nullopt;
    FileStamp s;
    s.inode = static_cast<std::uint64_t>(st.st_ino);
    s.size = static_cast<std::uint64_t>(st.st_size);
    // Seconds and nanoseconds become one count: 2 s and 5 ns give 2000000005.
    s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                 static_cast<std::int64_t>(st.st_mtim.tv_nsec);
    s.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                 static_cast<std::int64_t>(st.st_ctim.tv_nsec);
    s.links = static_cast<std::uint64_t>(st.st_nlink);
    return s;
}

std::optional<std::chrono::system_clock::time_point> file_creation_time(
    const std::filesystem::path& path) {
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &stx) != 0) {
        return std::nullopt;
    }
    // statx succeeds even where no birth time is kept and reports that only through stx_mask, so
    // without this test an unfilled field would pass for a real time.
    const struct statx_timestamp& t = (stx.stx_mask & STATX_BTIME) ? stx.stx_btime : stx.stx_mtime;
    const auto since = std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

}  // namespace rook::platform
