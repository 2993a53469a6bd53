#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace rook::platform {

namespace {

std::int64_t nanos(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

FileIdentity identity_of(const struct stat& st) {
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), nanos(st.st_mtim),
                        nanos(st.st_ctim)};
}

}  // namespace

std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        if (n == 0) return std::make_error_code(std::errc::io_error);
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string, std::error_code> read_to_end(int fd) {
    std::string bytes;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return bytes;
        } else if (errno != EINTR) {
            return err_of(last_error());
        }
    }
}

Result<RegularFile, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return err_of(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(std::make_error_code(std::errc::invalid_argument));
    RegularFile file;
    file.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    file.identity = identity_of(st);
    auto bytes = read_to_end(fd.get());
    if (!bytes) return err_of(bytes.error());
    file.bytes = std::move(bytes.value());
    return file;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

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

Status<std::error_code> append_whole(const std::filesystem::path& path, std::string_view text) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.get() < 0) return err_of(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    const off_t before = st.st_size;
    std::error_code ec = write_all(fd.get(), text);
    if (!ec && ::fsync(fd.get()) != 0 && errno != EINVAL) ec = last_error();
    if (ec) {
        (void)::ftruncate(fd.get(), before);
        return err_of(ec);
    }
    if (auto closed = fd.close(); closed) return err_of(closed);
    return Unit{};
}

Result<std::string, std::error_code> read_standard_input_to_end() {
    return read_to_end(STDIN_FILENO);
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace rook::platform
