/*
 * Wraps one descriptor of a lock file together with a flag saying whether its flock is taken.
 * lock_within polls try_lock, and both closing and unlock give the lock up. Since flock belongs to
 * the open file description, two objects opened separately on one file exclude each other even
 * within one process.
 */
#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

namespace rook::platform {

Result<FileLock> FileLock::open(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return err(file.string() + ": " + std::strerror(errno));
    }
    FileLock lock;
    lock.fd_ = fd;
    return lock;
}

// The source is left with -1 and false, so its destructor cannot close the descriptor now owned
// here.
FileLock::FileLock(FileLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), held_(std::exchange(other.held_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

FileLock::~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

bool FileLock::try_lock() {
    if (held_) return true;
    if (fd_ < 0) return false;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
            held_ = true;
            return true;
        }
        // Only an interrupted call is repeated; a lock held elsewhere reports false at once.
        if (errno != EINTR) return false;
    }
}

bool FileLock::lock_within(std::chrono::milliseconds max_wait) {
    const auto give_up = std::chrono::steady_clock::now() + max_wait;
    auto pause = std::chrono::milliseconds(1);
    // Pauses run 1, 2, 4, 8, 16, then 20 ms; a zero wait still makes one attempt.
    while (!try_lock()) {
        if (fd_ < 0 || std::chrono::steady_clock::now() >= give_up) return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
    return true;
}

void FileLock::unlock() {
    if (!held_) return;
    (void)::flock(fd_, LOCK_UN);
    held_ = false;
}

}  // namespace rook::platform
