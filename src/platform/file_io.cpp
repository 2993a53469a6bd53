#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace rook::platform {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

class UniqueFd {
  public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the error close gives (a delayed write error).
    std::error_code close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code() : last_error();
    }

  private:
    int fd_;
};

std::error_code write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

Result<RegularFile, std::error_code> read_regular_file_nofollow(const std::filesystem::path& path) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return err_of(last_error());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return err_of(last_error());
    if (!S_ISREG(st.st_mode)) return err_of(std::make_error_code(std::errc::invalid_argument));
    RegularFile file;
    file.mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err_of(last_error());
        }
        if (n == 0) break;
        file.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return file;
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
    std::string input;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            input.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0) {
            return input;
        } else if (errno != EINTR) {
            return err_of(last_error());
        }
    }
}

}  // namespace rook::platform
