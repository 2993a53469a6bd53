/*
 * Reads, writes, copies, renames and removes files through raw descriptors, handing failures back
 * as error codes. Paths are opened without blocking, and the opened descriptor is then checked
 * with fstat, so what is checked is the very file that is used. The byte loops below resume after
 * interrupted and partial calls. Refusals that errno cannot express have their own error category,
 * and a file's identity is a snapshot of its stat fields that later calls can compare.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace rook::platform {

namespace {

// A time stamp as one number, only ever compared for equality: computed in
// unsigned arithmetic, which wraps, so a time far beyond the calendar (a
// file's stamp is anyone's to set) cannot overflow.
std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u +
                                     static_cast<std::uint64_t>(t.tv_nsec));
}

// Every identity is built here, so two of them compare field by field on the same terms. Size and
// both time stamps are included, so a file rewritten under the same inode number also counts as
// different.
FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim),
                        nanos(st.st_ctim)};
}

// Gives the refusals texts of their own, so that they travel in the same std::error_code as errno
// values do. The fallback text after the switch serves values outside the enumeration, which an
// error_code can carry.
class FileRefusalCategory : public std::error_category {
  public:
    const char* name() const noexcept override { return "file refusal"; }
    std::string message(int value) const override {
        switch (static_cast<FileRefusal>(value)) {
            case FileRefusal::SymbolicLink:
                return "a symbolic link stands in place of the file and is not followed";
            case FileRefusal::NotRegular:
                return "not a regular file";
            case FileRefusal::TooLarge:
                return "the file is over its size limit";
        }
        return "refused";
    }
};

// The error of a failed open of `path`: a symbolic link or a file that is
// not regular is named as such (ELOOP and ENXIO say so only obscurely).
std::error_code open_error(const std::filesystem::path& path) {
    // Taken first, because the lstat below may overwrite errno. If lstat fails, or finds a regular
    // file by now, the error of the open itself is returned.
    const std::error_code ec = last_error();
    if (ec.value() != ELOOP && ec.value() != ENXIO) return ec;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ec;
    if (S_ISLNK(st.st_mode)) return make_error_code(FileRefusal::SymbolicLink);
    if (!S_ISREG(st.st_mode)) return make_error_code(FileRefusal::NotRegular);
    return ec;
}

}  // namespace

const std::error_category& file_refusal_category() {
    // One object for the whole program: error categories are compared by address, so a second
    // instance would make equal refusals unequal.
    static const FileRefusalCategory category;
    return category;
}

std::error_code make_error_code(FileRefusal refusal) {
    return {static_cast<int>(refusal), file_refusal_category()};
}

// A write may take only part of the text; what it took is dropped from the front and the rest is
// tried again. On an error the part already written stays, and cleaning up is left to the caller.
std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        // Without this, a write that takes nothing would keep the loop spinning on the same text.
        if (n == 0) return std::make_error_code(std::errc::io_error);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string, std::error_code> read_to_end(int fd, std::size_t max_bytes) {
    // Read into blocks that are never moved or cleared, then copied once into
    // a text of the exact size: a hook's input may be a whole file, and a
    // growing text would copy what it holds at each growth.
    constexpr std::size_t kBlock = 64 * 1024;
    std::vector<std::unique_ptr<char[]>> blocks;
    std::size_t total = 0;
    // Starts as full although there is no block yet, so the first pass allocates one. An input of
    // 70,000 bytes ends with 65,536 in the first block and `in_last` at 4,464 in the second.
    std::size_t in_last = kBlock;  // bytes in the last block
    for (;;) {
        if (in_last == kBlock) {
            blocks.push_back(std::make_unique_for_overwrite<char[]>(kBlock));
            in_last = 0;
        }
        const ssize_t n = ::read(fd, blocks.back().get() + in_last, kBlock - in_last);
        if (n > 0) {
            // `total` never exceeds `max_bytes`, so the subtraction cannot wrap, whereas adding
            // `n` to `total` could when the limit is very large.
            if (static_cast<std::size_t>(n) > max_bytes - total) {
                return err_of(make_error_code(FileRefusal::TooLarge));
            }
            total += static_cast<std::size_t>(n);
            in_last += static_cast<std::size_t>(n);
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            return err_of(last_error());
        }
    }
    std::string bytes;
    bytes.reserve(total);
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        // Every block but the last is full, since a new one is added only then. When the input
        // ends exactly at a block's edge, the last block is empty and adds nothing.
        bytes.append(blocks[b].get(), b + 1 == blocks.size() ? in_last : kBlock);
    }
    return bytes;
}

namespace {

// O_NONBLOCK: opening a FIFO must not wait for a writer.
int read_flags(LastLink links) {
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    // O_NOFOLLOW concerns only the last part of the path; links among the directories above it are
    // still followed.
    if (links == LastLink::Refuse) flags |= O_NOFOLLOW;
    return flags;
}

// Reads an opened file up to `max_bytes`. A larger one is either refused or cut to the limit with
// `cut` set, as `over` says. The identity and time stamp are those from before the reading, so a
// change made during it shows up against a later identity.
Result<RegularFile, std::error_code> read_opened(const UniqueFd& fd, std::size_t max_bytes,
                                                 OverLimit over) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(make_error_code(FileRefusal::NotRegular));
    const bool over_limit = static_cast<std::uint64_t>(st.st_size) > max_bytes;
    if (over_limit && over == OverLimit::Refuse) {
        return err_of(make_error_code(FileRefusal::TooLarge));
    }
    RegularFile file;
    file.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    file.identity = identity_of(st);
    // Read straight into the text, asking for one byte more than the size
    // seen: a read that stops short of that, having reached the size, met
    // the end of the file, and no second read is needed to learn it. A
    // file that grows meanwhile is read on; one that shrinks, to its end.
    const std::size_t seen = over_limit ? max_bytes : static_cast<std::size_t>(st.st_size);
    // One byte past the limit is enough to notice that a file is too large. With a limit of 100
    // and a file that grows from 100 to 150 bytes, the read fills 101 bytes, and the file is
    // refused or cut back to 100. The no-limit value is kept as it is, without the added one.
    const std::size_t cap = max_bytes == kNoSizeLimit ? kNoSizeLimit : max_bytes + 1;
    std::string& bytes = file.bytes;
    bytes.resize(seen + 1);
    std::size_t have = 0;
    for (;;) {
        if (have == bytes.size()) {
            // At least doubles the buffer or adds 4096 bytes, but stops at `cap`. `have` is at
            // most `max_bytes` here, so there is room for one more byte and the next read never
            // asks for zero, which would look like the end of the file.
            bytes.resize(have + std::min(cap - have, std::max(have, std::size_t{4096})));
        }
        const std::size_t asked = bytes.size() - have;
        const ssize_t n = ::read(fd.get(), bytes.data() + have, asked);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_of(last_error());
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // The file may grow while it is read: the limit holds all the same.
        if (have > max_bytes) {
            if (over == OverLimit::Refuse) return err_of(make_error_code(FileRefusal::TooLarge));
            have = max_bytes;
            file.cut = true;
            break;
        }
        // A size of zero proves nothing, as files under /proc report it while having content;
        // those are read until a read returns zero.
        if (static_cast<std::size_t>(n) < asked && seen > 0 && have >= seen) break;
    }
    bytes.resize(have);
    return file;
}

}  // namespace

Result<RegularFile, std::error_code> read_regular_file(const std::filesystem::path& path,
                                                       std::size_t max_bytes, LastLink links,
                                                       OverLimit over) {
    UniqueFd fd(::open(path.c_str(), read_flags(links)));
    if (fd.get() < 0) return err_of(open_error(path));
    return read_opened(fd, max_bytes, over);
}

// Errors of the open come back as plain errno values: a refused link is ELOOP here, not the named
// refusal that `read_regular_file` gives.
Result<RegularFile, std::error_code> read_regular_file_at(int dir_fd, const char* relative,
                                                          std::size_t max_bytes, LastLink links) {
    UniqueFd fd(::openat(dir_fd, relative, read_flags(links)));
    if (fd.get() < 0) return err_of(last_error());
    return read_opened(fd, max_bytes, OverLimit::Refuse);
}

Result<RegularFile, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path) {
    return read_regular_file(path, kNoSizeLimit, LastLink::Refuse);
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

// Removes the file only while it still has the identity `seen`. lstat looks at the name itself, so
// a link put in the file's place is compared by its own inode and not by its target's. A file that
// vanishes before either call is an outcome, not an error.
Result<RemoveOutcome, std::error_code> remove_if_unchanged(const std::filesystem::path& path,
                                                           const FileIdentity& seen) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return RemoveOutcome::Gone;
        return err_of(last_error());
    }
    if (identity_of(st) != seen) return RemoveOutcome::Changed;
    if (::unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return RemoveOutcome::Gone;
        return err_of(last_error());
    }
    return RemoveOutcome::Removed;
}

namespace {

// Opens or creates a regular file for writing. O_TRUNC is not among the flags: the cut comes after
// the fstat check, so nothing is emptied before it is known to be a regular file. `perm` matters
// only when the file is created, and the umask still applies to it.
Result<UniqueFd, std::error_code> open_for_write(const std::filesystem::path& path,
                                                 WriteMode mode, mode_t perm, LastLink links) {
    // O_NONBLOCK: a FIFO is refused at once instead of waiting for a reader.
    int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (links == LastLink::Refuse) flags |= O_NOFOLLOW;
    if (mode == WriteMode::Append) flags |= O_APPEND;
    UniqueFd fd(::open(path.c_str(), flags, perm));
    if (!fd.valid()) return err_of(open_error(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(make_error_code(FileRefusal::NotRegular));
    // Always cut, also an empty file: its modification time moves, as a
    // touch would move it.
    if (mode == WriteMode::Truncate && ::ftruncate(fd.get(), 0) != 0) {
        return err_of(last_error());
    }
    return fd;
}

}  // namespace

Result<UniqueFd, std::error_code> open_for_write_nofollow(const std::filesystem::path& path,
                                                          WriteMode mode, mode_t perm) {
    return open_for_write(path, mode, perm, LastLink::Refuse);
}

Status<std::error_code> write_file_nofollow(const std::filesystem::path& path,
                                            std::string_view text, WriteMode mode, mode_t perm) {
    auto fd = open_for_write_nofollow(path, mode, perm);
    if (!fd) return err_of(fd.error());
    if (auto ec = write_all(fd.value().get(), text); ec) return err_of(ec);
    // Closed explicitly so that its error is reported: some file systems tell of a failed write
    // only at close.
    if (auto ec = fd.value().close(); ec) return err_of(ec);
    return Unit{};
}

Status<std::error_code> copy_file_nofollow(const std::filesystem::path& from,
                                           const std::filesystem::path& to) {
    // The source is read whole before the target is opened, so a source that cannot be read leaves
    // the target untouched. A link is followed at the source but refused at the target.
    auto source = read_regular_file(from, kNoSizeLimit, LastLink::Follow);
    if (!source) return err_of(source.error());
    return write_file_nofollow(to, source.value().bytes, WriteMode::Truncate);
}

// Writes exactly `length` bytes to `to`: first `head`, then the bytes of `from` from that same
// offset on. With a head of 4 bytes, a source of 7 and a length of 10, bytes 0 to 3 come from the
// head, 4 to 6 from the source, and 7 to 9 are zeros. The target is emptied before the source is
// read, so the two paths must name different files.
Status<std::error_code> copy_file_with_head_nofollow(const std::filesystem::path& from,
                                                     const std::filesystem::path& to,
                                                     std::string_view head, std::uint64_t length) {
    UniqueFd source(::open(from.c_str(), read_flags(LastLink::Refuse)));
    if (!source.valid()) return err_of(open_error(from));
    struct stat st {};
    if (::fstat(source.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(make_error_code(FileRefusal::NotRegular));
    auto opened = open_for_write_nofollow(to, WriteMode::Truncate);
    if (!opened) return err_of(opened.error());
    UniqueFd target = std::move(opened).value();
    // A head longer than `length` is clipped, so `at` starts no further than `length` and the
    // subtraction below cannot wrap.
    head = head.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(head.size(), length)));
    if (auto ec = write_all(target.get(), head); ec) return err_of(ec);
    std::uint64_t at = head.size();
    std::string piece;
    while (at < length) {
        // At most 1 MiB is held at a time, whatever the length.
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(length - at, 1 << 20)));
        const ssize_t n = ::pread(source.get(), piece.data(), piece.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_of(last_error());
        }
        if (n == 0) break;
        piece.resize(static_cast<std::size_t>(n));
        if (auto ec = write_all(target.get(), piece); ec) return err_of(ec);
        at += static_cast<std::uint64_t>(n);
    }
    // Past the end of `from`: zeros, as a file extended in place reads.
    if (at < length && ::ftruncate(target.get(), static_cast<off_t>(length)) != 0) {
        return err_of(last_error());
    }
    if (auto ec = target.close(); ec) return err_of(ec);
    return Unit{};
}

// Opens an existing regular file for reading and writing with its content kept. Nothing is
// created: a missing file is an error.
Result<UniqueFd, std::error_code> open_in_place_nofollow(const std::filesystem::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
    if (!fd.valid()) return err_of(open_error(path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(make_error_code(FileRefusal::NotRegular));
    return fd;
}

// Writes at a given offset and leaves the descriptor's own position alone. The descriptor must not
// be in append mode, where Linux lets pwrite add at the end whatever the offset.
std::error_code write_all_at(int fd, std::string_view bytes, std::uint64_t offset) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// Gives fewer than `n` bytes, without an error, when the file ends first; a caller that needs all
// of them must check the size.
Result<std::string, std::error_code> read_at(int fd, std::size_t n, std::uint64_t offset) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return err_of(last_error());
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

std::error_code resize_file(int fd, std::uint64_t length) {
    while (::ftruncate(fd, static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

// Appends the text and, when a write or flush fails, cuts the file back to the size it had, so
// that no partial text stays behind. The error returned is that of the failed write or flush; the
// outcome of the cut is not reported.
Status<std::error_code> append_whole(const std::filesystem::path& path, std::string_view text,
                                     LastLink links, AppendFlush flush) {
    auto opened = open_for_write(path, WriteMode::Append, 0666, links);
    if (!opened) return err_of(opened.error());
    UniqueFd fd = std::move(opened).value();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    const off_t before = st.st_size;
    std::error_code ec = write_all(fd.get(), text);
    // EINVAL means that this kind of file cannot be synced at all, which does not count as a
    // failed append.
    if (!ec && flush == AppendFlush::ToDisk && ::fsync(fd.get()) != 0 && errno != EINVAL) {
        ec = last_error();
    }
    if (ec) {
        (void)::ftruncate(fd.get(), before);
        return err_of(ec);
    }
    if (auto closed = fd.close(); closed) return err_of(closed);
    return Unit{};
}

// The kernel checks for the target and renames in one step, so no other process can slip a file in
// between. An existing target gives EEXIST and both files stay as they are.
std::error_code rename_no_replace(const std::filesystem::path& from,
                                  const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        return last_error();
    }
    return {};
}

Result<std::string, std::error_code> read_standard_input_to_end(std::size_t max_bytes) {
    return read_to_end(STDIN_FILENO, max_bytes);
}

// Must be called right after the failed call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace rook::platform
