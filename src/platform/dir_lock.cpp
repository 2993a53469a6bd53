/*
 * Takes a flock on a directory for as long as the object lives. The constructor polls without
 * blocking until it has the lock or the wait runs out, and stores the descriptor in `fd_` only on
 * success. So `fd_` alone tells whether the lock is held, and a move hands it over by leaving -1
 * behind.
 */
#include "platform/dir_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

namespace rook::platform {

DirLock::DirLock(const std::filesystem::path& dir, std::chrono::milliseconds max_wait,
                 LockShare share) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error_ = {errno, std::generic_category()};
        return;
    }
    const auto give_up = std::chrono::steady_clock::now() + max_wait;
    const int how = share == LockShare::Shared ? LOCK_SH : LOCK_EX;
    while (::flock(fd, how | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        // The deadline is looked at only after a failed try, so a wait of zero still gets one.
        if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= give_up) {
            error_ = {errno, std::generic_category()};
            ::close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fd_ = fd;
}

DirLock::DirLock(DirLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), error_(other.error_) {}

DirLock::~DirLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

}  // namespace rook::platform
