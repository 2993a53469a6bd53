/*
 * Sockets here are kept non-blocking, and waiting is done by poll against a deadline. Connecting,
 * reading and writing each try the system call first and wait only when it cannot go on. The
 * deadline is a fixed point in time, so retries after signals or partial transfers do not extend
 * it. A listener goes through listen_loopback, wait_acceptable and accept_pending, while a client
 * starts at connect_with_timeout. Both end with a Socket that write_all and read_exact can use.
 */
#include "platform/tcp.h"

#include <algorithm>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace rook::platform {

namespace {

std::string sys_error(int code) {
    return std::strerror(code);
}

// With 0.3 ms left this gives 1, and a deadline already past gives 0, which makes poll check once
// without waiting.
int remaining_ms(Clock::time_point deadline) {
    // Rounded up: a wait never ends before its deadline.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
        return 0;
    }
    // Capped at the largest int, since a negative value from the cast would make poll wait without
    // end.
    return left.count() > 2147483647 ? 2147483647 : static_cast<int>(left.count());
}

bool set_nonblocking(int fd) {
    // The current flags are read first so that adding O_NONBLOCK keeps the others.
    int flags = ::fcntl(fd, F_GETFL, 0);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// Waits for `events` on fd until the deadline. Retries interrupted waits.
// Returns false on time-out or error.
bool wait_for(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, remaining_ms(deadline));
        // An error or hang-up on the descriptor also counts as ready; the caller's next socket
        // call reports what happened.
        if (rc > 0) {
            return true;
        }
        if (rc == 0) {
            if (Clock::now() < deadline) {
                continue;  // the clock's ticks are finer than poll's
            }
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

}  // namespace

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    // The last colon splits host from port because an IPv6 host has colons itself: "[::1]:5555"
    // gives "[::1]" and "5555".
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) {
        return std::nullopt;
    }
    std::string_view host = text.substr(0, colon);
    std::string_view port_text = text.substr(colon + 1);
    unsigned long port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + static_cast<unsigned long>(c - '0');
        // Checking after every digit keeps the value small, so a long run of digits cannot
        // overflow it.
        if (port > 65535) {
            return std::nullopt;
        }
    }
    // "0" is accepted, "080" is not, so each port has one spelling.
    if (port_text.size() > 1 && port_text[0] == '0') {
        return std::nullopt;
    }
    SocketAddress addr;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // inet_pton needs a terminated string, which a view does not promise. It takes numeric
        // addresses only, so "localhost:80" is refused.
        std::string h(host.substr(1, host.size() - 2));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr.storage);
        if (::inet_pton(AF_INET6, h.c_str(), &in6->sin6_addr) != 1) {
            return std::nullopt;
        }
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        addr.length = sizeof(sockaddr_in6);
        return addr;
    }
    std::string h(host);
    auto* in4 = reinterpret_cast<sockaddr_in*>(&addr.storage);
    if (::inet_pton(AF_INET, h.c_str(), &in4->sin_addr) != 1) {
        return std::nullopt;
    }
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<uint16_t>(port));
    addr.length = sizeof(sockaddr_in);
    return addr;
}

std::string format_socket_address(const SocketAddress& addr) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
        std::string text = "[";
        text += buf;
        text += "]:";
        text += std::to_string(ntohs(in6->sin6_port));
        return text;
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    ::inet_ntop(AF_INET, &in4->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in4->sin_port));
}

// The source is left at -1, so only one object closes the descriptor.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // The system may hand the same number out again, so a second close must find -1 here.
        fd_ = -1;
    }
}

Result<Socket> listen_loopback() {
    // On the early returns below, the error text is built from errno before the destructor closes
    // the socket.
    Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!sock.valid()) {
        return err(sys_error(errno));
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the system choose; local_address tells which port it took.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return err(sys_error(errno));
    }
    if (::listen(sock.fd(), 128) != 0) {
        return err(sys_error(errno));
    }
    // A pending connection can vanish between poll and accept, and a blocking accept would then
    // hang.
    if (!set_nonblocking(sock.fd())) {
        return err(sys_error(errno));
    }
    return sock;
}

Result<SocketAddress> local_address(const Socket& sock) {
    SocketAddress addr;
    // Goes in as the room available and comes back as the size of the address.
    addr.length = sizeof addr.storage;
    if (::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&addr.storage), &addr.length) != 0) {
        return err(sys_error(errno));
    }
    return addr;
}

Result<SocketAddress> peer_address(const Socket& sock) {
    SocketAddress addr;
    addr.length = sizeof addr.storage;
    if (::getpeername(sock.fd(), reinterpret_cast<sockaddr*>(&addr.storage), &addr.length) != 0) {
        return err(sys_error(errno));
    }
    return addr;
}

bool wait_acceptable(const Socket& listener, int timeout_ms) {
    pollfd p{listener.fd(), POLLRDNORM, 0};
    // A negative time-out would make poll wait forever, so it becomes a plain check.
    int rc = ::poll(&p, 1, timeout_ms < 0 ? 0 : timeout_ms);
    return rc > 0 && (p.revents & POLLRDNORM) != 0;
}

Result<Socket> accept_pending(const Socket& listener) {
    for (;;) {
        // With nothing pending this fails with EAGAIN, which is returned as an error.
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            return Socket(fd);
        }
        if (errno != EINTR) {
            return err(sys_error(errno));
        }
    }
}

Result<Socket> connect_with_timeout(const SocketAddress& addr, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    Socket sock(::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock.valid()) {
        return err(sys_error(errno));
    }
    int rc = ::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length);
    // After EINTR the connection attempt carries on in the background, so it is waited for just
    // like EINPROGRESS.
    if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
        return err(sys_error(errno));
    }
    if (rc != 0) {
        if (!wait_for(sock.fd(), POLLOUT, deadline)) {
            return err("connection timed out");
        }
        // Writable only means the attempt has ended. SO_ERROR tells how: a refused connection
        // gives ECONNREFUSED here, success gives 0.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            return err(sys_error(errno));
        }
        if (so_error != 0) {
            return err(sys_error(so_error));
        }
    }
    return sock;
}

Status<> write_all(const Socket& sock, std::string_view bytes, Clock::time_point deadline) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, so `done` marks where to resume. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the process.
        ssize_t n = ::send(sock.fd(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Reached only when the send buffer is full. On failure, earlier bytes may already
            // have been sent.
            if (!wait_for(sock.fd(), POLLOUT, deadline)) {
                return err("write timed out");
            }
            continue;
        }
        return err(n == 0 ? std::string("write returned zero") : sys_error(errno));
    }
    return ok_status();
}

Result<std::string> read_exact(const Socket& sock, std::size_t count, Clock::time_point deadline) {
    // The buffer grows with what arrives (64 KiB at a time), so a length
    // announced by a peer that never sends the bytes costs no allocation of
    // that size.
    constexpr std::size_t kStep = 64 * 1024;
    // A count of 150000 grows the buffer from 65536 to 131072 and then to 150000. A count of 0
    // skips the loop and gives an empty string.
    std::string out(std::min(count, kStep), '\0');
    std::size_t done = 0;
    while (done < count) {
        // Growing as soon as the buffer is full keeps the length passed to recv above zero, so a
        // result of 0 can only mean end of stream. The size never passes `count`, so later bytes
        // stay in the socket.
        if (done == out.size()) {
            out.resize(std::min(count, out.size() + kStep));
        }
        ssize_t n = ::recv(sock.fd(), out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            return err("unexpected end of stream");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_for(sock.fd(), POLLIN, deadline)) {
                return err("read timed out");
            }
            continue;
        }
        return err(sys_error(errno));
    }
    return out;
}

}  // namespace rook::platform
