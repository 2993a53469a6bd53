#pragma once
// An exclusive advisory lock on a directory, held across processes for the
// lifetime of the object (flock on the directory itself, so no lock file
// appears anywhere). The lock goes away with the process that holds it.

#include <chrono>
#include <filesystem>
#include <system_error>

namespace rook::platform {

class DirLock {
  public:
    // Waits at most `max_wait` for the lock; error() tells why it was not
    // taken (the directory cannot be opened, or the wait ran out).
    DirLock(const std::filesystem::path& dir, std::chrono::milliseconds max_wait);
    ~DirLock();
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    std::error_code error() const { return error_; }

  private:
    int fd_ = -1;
    std::error_code error_;
};

}  // namespace rook::platform
