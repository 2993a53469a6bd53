#include "platform/standard_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace rook::platform {

namespace {

bool is_closed(int fd) {
    return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF;
}

[[noreturn]] void cannot_occupy() {
    // Standard error may be the very descriptor that is missing.
    if (!is_closed(STDERR_FILENO)) {
        const char* what = "rook: a standard descriptor is closed and /dev/null cannot be opened: ";
        const char* why = std::strerror(errno);
        (void)!::write(STDERR_FILENO, what, std::strlen(what));
        (void)!::write(STDERR_FILENO, why, std::strlen(why));
        (void)!::write(STDERR_FILENO, "\n", 1);
    }
    ::_exit(1);
}

}  // namespace

void occupy_closed_standard_fds() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (!is_closed(fd)) continue;
        // Read-only on every one: a write to it fails, never lands anywhere.
        UniqueFd opened;
        do {
            opened.reset(::open("/dev/null", O_RDONLY | O_NOCTTY));
        } while (!opened.valid() && errno == EINTR);
        if (!opened.valid()) cannot_occupy();
        // The lowest free number: fd itself, the ones below it being open.
        // It stays open for the life of the process.
        if (opened.get() == fd) {
            (void)opened.release();
        } else if (::dup2(opened.get(), fd) < 0) {
            cannot_occupy();
        }
    }
}

}  // namespace rook::platform
