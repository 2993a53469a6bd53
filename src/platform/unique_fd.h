#pragma once
// An owned file descriptor, closed when its owner goes.

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace rook::platform {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the descriptor held, if any, and holds `fd`.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes now and reports the error close gives (a delayed write error).
    std::error_code close() {
        const int fd = release();
        if (fd < 0 || ::close(fd) == 0) return {};
        return {errno, std::generic_category()};
    }

  private:
    int fd_ = -1;
};

}  // namespace rook::platform
