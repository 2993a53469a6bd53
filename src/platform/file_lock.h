#pragma once
// An exclusive advisory lock on a lock file (flock), held across processes
// while the object holds it. The kernel drops the lock when its holder dies,
// so a lock is never left behind by a killed process. The file itself stays
// in place: removing a lock file while others may open it would let two
// processes hold "the" lock at once.

#include <chrono>
#include <filesystem>

#include "platform/result.h"

namespace rook::platform {

class FileLock {
  public:
    // Opens (creating when missing, mode 0600) the lock file; takes nothing.
    // The error names the file: "<path>: <reason>".
    static Result<FileLock> open(const std::filesystem::path& file);

    FileLock() = default;
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Takes the lock without waiting; true when it is held afterwards.
    bool try_lock();
    // Waits at most `max_wait` for the lock; true when it is held.
    bool lock_within(std::chrono::milliseconds max_wait);
    void unlock();
    bool held() const { return held_; }

  private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace rook::platform
