/*
 * Carries a single byte over a pipe from a started process to the one waiting for it. The waiter
 * must close its own copy of the write end before it waits, or the child's exit cannot end the
 * pipe and only the time limit would.
 */
#include "platform/ready_signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace rook::platform {

Result<ReadySignal> ReadySignal::create() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return err(std::string("pipe failed: ") + std::strerror(errno));
    ReadySignal signal;
    signal.read_.reset(fds[0]);
    signal.write_.reset(fds[1]);
    return signal;
}

ReadySignal::Outcome ReadySignal::wait(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so waits restarted after a signal do not lengthen the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return Outcome::TimedOut;
        pollfd p{read_.get(), POLLIN, 0};
        // The cap keeps a very long limit within poll's int argument.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Outcome::Closed;
        }
        if (n == 0) return Outcome::TimedOut;
        char byte = 0;
        const ssize_t got = ::read(read_.get(), &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 bytes is the end of the pipe: no writer is left.
        return got == 1 ? Outcome::Ready : Outcome::Closed;
    }
}

bool send_ready(std::string_view fd_text) {
    int fd = -1;
    const auto [end, ec] = std::from_chars(fd_text.data(), fd_text.data() + fd_text.size(), fd);
    // The whole text must be a number, and not a standard stream: "7" is accepted, "7x" and "2"
    // are refused.
    if (ec != std::errc() || end != fd_text.data() + fd_text.size() || fd < 3) return false;
    if (::fcntl(fd, F_GETFD) < 0) return false;
    const char byte = '1';
    ssize_t put = -1;
    do {
        put = ::write(fd, &byte, 1);
    } while (put < 0 && errno == EINTR);
    ::close(fd);
    return put == 1;
}

}  // namespace rook::platform
