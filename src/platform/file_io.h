#pragma once
// File reads and writes: whole reads and writes on a descriptor, and the
// guarantees the stored files need: a file is read only when it is a regular
// file (never a FIFO that would block the reader), up to a size limit; a file
// created or written by name is never reached through a symbolic link in
// the last path component; an append either lands whole or leaves the file
// as it was.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"
#include "platform/unique_fd.h"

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

// Why a file was refused before anything was read from it or written to it.
enum class FileRefusal {
    SymbolicLink = 1,  // a symbolic link in the last component, not followed
    NotRegular,        // a FIFO, a device, a socket or a directory
    TooLarge,          // the file, or what a write would make of it, is over its limit
};
const std::error_category& file_refusal_category();
std::error_code make_error_code(FileRefusal refusal);

// Whether a symbolic link in the last path component is followed.
enum class LastLink { Refuse, Follow };

inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

struct RegularFile {
    std::string bytes;
    std::int64_t mtime = 0;  // last modification, UNIX seconds
    FileIdentity identity;   // taken before the content was read
    bool cut = false;        // only the first max_bytes were kept (OverLimit::KeepHead)
};

// What a read does with a file over its limit.
enum class OverLimit { Refuse, KeepHead };

// The whole content and modification time of `path` when it is a regular
// file of at most `max_bytes` bytes. A larger file (or one that grows past
// the limit while it is read) is refused with TooLarge, or with
// OverLimit::KeepHead read as its first `max_bytes` bytes and marked cut. A
// FIFO, a device or a directory is refused with NotRegular (never opened so
// as to wait, never read), and with LastLink::Refuse a symbolic link in the
// last component with SymbolicLink.
Result<RegularFile, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes, LastLink links,
                                                       OverLimit over = OverLimit::Refuse);

// The same for `relative` under the open directory `dir_fd`, refusing a
// file over the limit.
Result<RegularFile, std::error_code> read_regular_file_at(int dir_fd, const char* relative,
                                                          std::size_t max_bytes, LastLink links);

// read_regular_file without a size limit, refusing a symbolic link.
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

// How a file opened for writing treats its existing content.
enum class WriteMode { Truncate, Append };

// Opens `path` for writing, creating it with `perm` less the umask when it
// is missing. A symbolic link in the last component is refused
// (SymbolicLink) and so is anything but a regular file (NotRegular, without
// waiting for a FIFO's reader); a refused file is left as it was. Truncate
// cuts an existing regular file to nothing only after these checks; Append
// opens it for appending.
Result<UniqueFd, std::error_code> open_for_write_nofollow(const std::filesystem::path& path,
                                                          WriteMode mode, mode_t perm = 0666);

// open_for_write_nofollow, all of `text`, then close; the first error.
Status<std::error_code> write_file_nofollow(const std::filesystem::path& path,
                                            std::string_view text, WriteMode mode,
                                            mode_t perm = 0666);

// Opens `path` for reading when it is a regular file (a FIFO is refused
// with NotRegular, never waited on), following a symbolic link in the last
// component only when `links` says so; the file is then read in pieces
// with read_at.
Result<UniqueFd, std::error_code> open_regular_for_read(const std::filesystem::path& path,
                                                        LastLink links);

// Reads up to `length` bytes of `fd` from `offset` on into `into`, without
// moving the descriptor's position (interrupted and short reads are
// retried, so fewer bytes come back only at the end of the file): the
// number read, or the error of a failed read.
Result<std::size_t, std::error_code> read_at(int fd, std::uint64_t offset, char* into,
                                             std::size_t length);

// Copies the regular file `from` (a link to one is followed) to `to`,
// which is created or cut and written as write_file_nofollow does: a
// symbolic link at `to` is refused, never written through.
Status<std::error_code> copy_file_nofollow(const std::filesystem::path& from,
                                           const std::filesystem::path& to);

// Writes to `to` (created or cut as write_file_nofollow does) `head`, then
// the regular file `from` (not through a symbolic link) from offset
// head.size() on, `length` bytes in all: zeros where `from` ends sooner,
// nothing of it past `length`. The file is copied in pieces, never held in
// memory whole.
Status<std::error_code> copy_file_with_head_nofollow(const std::filesystem::path& from,
                                                     const std::filesystem::path& to,
                                                     std::string_view head, std::uint64_t length);

// Opens the regular file `path` (not through a symbolic link in its last
// component) for reading and writing in place: nothing is created or cut.
Result<UniqueFd, std::error_code> open_in_place_nofollow(const std::filesystem::path& path);

// Writes all of `bytes` at `offset` of `fd` (interrupted writes retried);
// the error of the write that failed.
std::error_code write_all_at(int fd, std::string_view bytes, std::uint64_t offset);

// Up to `n` bytes of `fd` from `offset` on, as the read_at above reads
// them: fewer only where the file ends.
Result<std::string, std::error_code> read_at(int fd, std::size_t n, std::uint64_t offset);

// Cuts `fd` to `length` bytes, or extends it with zeros to that length.
std::error_code resize_file(int fd, std::uint64_t length);

// Whether an append waits for its text to reach the disk (and so learns of
// a write error the kernel reports only then), or ends once the text is in
// the kernel's cache and the file is closed.
enum class AppendFlush { ToDisk, Cached };

// Appends `text` to `path` (created with mode 0666 less the umask when
// missing; existing content is never changed), following a symbolic link in
// the last component only when `links` says so; a FIFO or a device is
// refused. When the write fails part way, the file is cut back to the
// length it had before.
Status<std::error_code> append_whole(const std::filesystem::path& path, std::string_view text,
                                     LastLink links, AppendFlush flush = AppendFlush::ToDisk);

// Renames `from` to `to` unless something exists at `to` (then EEXIST and
// nothing changes).
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to);

// The error of the system call that failed last (errno).
std::error_code last_error();

// Writes all of `text` to `fd` (interrupted writes are retried); the error
// of the write that failed.
std::error_code write_all(int fd, std::string_view text);

// Everything left to read on `fd`, read to its end (interrupted reads are
// retried); the error of a failed read, or TooLarge as soon as more than
// `max_bytes` arrive (the rest is not read).
Result<std::string, std::error_code> read_to_end(int fd, std::size_t max_bytes = kNoSizeLimit);

// The same for standard input.
Result<std::string, std::error_code> read_standard_input_to_end(
    std::size_t max_bytes = kNoSizeLimit);

}  // namespace rook::platform

namespace std {
template <>
struct is_error_code_enum<rook::platform::FileRefusal> : true_type {};
}  // namespace std
