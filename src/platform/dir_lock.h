#pragma once
// An advisory lock on a directory, held across processes for the lifetime
// of the object (flock on the directory itself, so no lock file appears
// anywhere). The lock goes away with the process that holds it.

#include <chrono>
#include <filesystem>
#include <system_error>

namespace rook::platform {

// Exclusive: one holder at a time. Shared: any number of holders, while
// no exclusive one holds it.
enum class LockShare { Exclusive, Shared };

class DirLock {
  public:
    // Waits at most `max_wait` for the lock (zero: one try); error() tells
    // why it was not taken (the directory cannot be opened, or the wait
    // ran out: EWOULDBLOCK).
    DirLock(const std::filesystem::path& dir, std::chrono::milliseconds max_wait,
            LockShare share = LockShare::Exclusive);
    ~DirLock();
    DirLock(DirLock&& other) noexcept;
    DirLock& operator=(DirLock&&) = delete;
    DirLock(const DirLock&) = delete;
    DirLock& operator=(const DirLock&) = delete;

    bool locked() const { return fd_ >= 0; }
    std::error_code error() const { return error_; }

  private:
    int fd_ = -1;
    std::error_code error_;
};

}  // namespace rook::platform
