#pragma once
// Loopback TCP sockets for the message transport: a listening socket on
// 127.0.0.1 with a system-assigned port, accept with a bounded wait,
// connect with a time-out, and whole reads and writes bounded by a
// deadline. The descriptors are close-on-exec.

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook::platform {

using Clock = std::chrono::steady_clock;

// A parsed socket address: an IPv4 "a.b.c.d:port" or IPv6 "[addr]:port".
struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::optional<SocketAddress> parse_socket_address(std::string_view text);
// "127.0.0.1:5555" / "[::1]:5555".
std::string format_socket_address(const SocketAddress& addr);

// Owns one socket descriptor.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

  private:
    int fd_ = -1;
};

// Binds 127.0.0.1:0 and listens. The error is the system's text.
Result<Socket> listen_loopback();
Result<SocketAddress> local_address(const Socket& sock);
Result<SocketAddress> peer_address(const Socket& sock);

// Waits up to `timeout_ms` (0 = just check) for a connection to accept.
// False on time-out, on an interrupted wait and on any error.
bool wait_acceptable(const Socket& listener, int timeout_ms);
// Accepts one pending connection without blocking.
Result<Socket> accept_pending(const Socket& listener);

// Connects with a time-out.
Result<Socket> connect_with_timeout(const SocketAddress& addr, std::chrono::milliseconds timeout);

// Writes / reads all bytes or fails; a deadline in the past still allows
// what is possible without waiting.
Status<> write_all(const Socket& sock, std::string_view bytes, Clock::time_point deadline);
// Fails on end of stream before `count` bytes.
Result<std::string> read_exact(const Socket& sock, std::size_t count, Clock::time_point deadline);

}  // namespace rook::platform
