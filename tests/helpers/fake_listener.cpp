// A stand-in listener that misbehaves, started with the command line of a
// perch's listener (`rook poll <id> MODE`, its first argument set by the
// test) so that a sender takes it for one. It listens on a loopback port the
// system assigns, prints "<address> <pid>" on one line, takes one
// connection, reads one whole frame and then, by MODE:
//   refuse  closes the connection without the one-byte answer;
//   silent  says nothing and holds the connection until the sender closes.
// Then it exits.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

bool read_exact(int fd, char* buf, std::size_t n) {
    while (n > 0) {
        const ssize_t got = ::read(fd, buf, n);
        if (got <= 0) return false;
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fake_listener poll ID refuse|silent\n");
        return 64;
    }
    const std::string mode = argv[3];
    const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(sock, 8) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::perror("fake_listener");
        return 70;
    }
    std::printf("127.0.0.1:%u %ld\n", static_cast<unsigned>(ntohs(addr.sin_port)),
                static_cast<long>(::getpid()));
    std::fflush(stdout);
    const int conn = ::accept(sock, nullptr, nullptr);
    if (conn < 0) return 70;
    char head[4];
    if (!read_exact(conn, head, sizeof head)) return 1;
    const auto* b = reinterpret_cast<const unsigned char*>(head);
    std::string payload((std::size_t{b[0]} << 24) | (std::size_t{b[1]} << 16) |
                            (std::size_t{b[2]} << 8) | b[3],
                        '\0');
    if (!read_exact(conn, payload.data(), payload.size())) return 1;
    if (mode == "silent") {
        char byte;
        while (::read(conn, &byte, 1) > 0) {
        }
    }
    ::close(conn);
    return 0;
}
