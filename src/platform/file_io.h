#pragma once
// File reads and writes: whole reads and writes on a descriptor, and the
// guarantees the stored context needs: a file taken from project content is
// read only when it is a regular file reached without following a symbolic
// link, and an append either lands whole or leaves the file as it was.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook::platform {

// What tells one version of a file from the next: a rewrite in place
// changes the size or the change times, a replacement changes the inode.
struct FileIdentity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

struct RegularFile {
    std::string bytes;
    std::int64_t mtime = 0;  // last modification, UNIX seconds
    FileIdentity identity;   // taken before the content was read
};

// The whole content and modification time of `path` when it is a regular
// file. A symbolic link in the last component, a FIFO, a device or a
// directory is refused (never opened for reading, never waited on).
Result<RegularFile, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path);

// The identity of the file `path` names (symbolic links followed); nothing
// when it cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

enum class RemoveOutcome { Removed, Changed, Gone };

// Deletes `path` only while it is still the version `seen` describes: a
// file rewritten or replaced since then is left in place (Changed); a
// missing one gives Gone. The error of a failed look or delete.
Result<RemoveOutcome, std::error_code> remove_if_unchanged(const std::filesystem::path& path,
                                                           const FileIdentity& seen);

// Appends `text` to `path` (created with mode 0666 less the umask when
// missing; existing content is never changed). When the write fails part
// way, the file is cut back to the length it had before.
Status<std::error_code> append_whole(const std::filesystem::path& path, std::string_view text);

// The error of the system call that failed last (errno).
std::error_code last_error();

// Writes all of `text` to `fd` (interrupted writes are retried); the error
// of the write that failed.
std::error_code write_all(int fd, std::string_view text);

// Everything left to read on `fd`, read to its end (interrupted reads are
// retried); the error of a failed read.
Result<std::string, std::error_code> read_to_end(int fd);

// Everything left on standard input, read to its end (interrupted reads are
// retried); the error of a failed read.
Result<std::string, std::error_code> read_standard_input_to_end();

}  // namespace rook::platform
