/*
 * Asks the kernel over a netlink socket who owns the TCP socket with a given pair of addresses.
 * One request is sent and one reply is read, with a fresh socket for each call, so no state is
 * shared between callers. The answer starts as Unavailable and changes only when the reply clearly
 * says that there is an owner or that there is none; a failure on the way leaves it as it was,
 * which tells the caller to use another source.
 */
#include "platform/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rook::platform {

namespace {

// Closes the netlink socket on every way out.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Copies an address into the diagnostics id: the port in network order,
// the address as the kernel stores it (IPv4 in the first word).
bool fill_endpoint(const SocketAddress& addr, int family, __be16& port, __be32 (&words)[4]) {
    std::memset(words, 0, sizeof words);
    // The caller has already compared the families; the test here keeps the casts below valid on
    // their own account.
    if (addr.storage.ss_family != family) return false;
    if (family == AF_INET) {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
        port = in4->sin_port;
        // The port and the address are already in network order in the sockaddr, so both are
        // copied without conversion. For IPv4 the other three words stay zero.
        std::memcpy(&words[0], &in4->sin_addr, 4);
        return true;
    }
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
    port = in6->sin6_port;
    std::memcpy(words, &in6->sin6_addr, 16);
    return true;
}

}  // namespace

SockDiagResult sock_diag_tcp_owner(const SocketAddress& local, const SocketAddress& remote) {
    SockDiagResult result;
    int family = local.storage.ss_family;
    if ((family != AF_INET && family != AF_INET6) || remote.storage.ss_family != family) {
        return result;
    }
    Fd sock{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (sock.fd < 0) return result;
    // Waits at most one second for the reply. A timeout makes recv fail with an error other than
    // EINTR, so it is not retried and the result stays Unavailable.
    timeval tv{1, 0};
    ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<__u8>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request itself rules out no connection state.
    message.request.idiag_states = ~0U;
    // No cookie is known for the socket, so the lookup goes by addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (!fill_endpoint(local, family, message.request.id.idiag_sport,
                       message.request.id.idiag_src) ||
        !fill_endpoint(remote, family, message.request.id.idiag_dport,
                       message.request.id.idiag_dst)) {
        return result;
    }

    // A netlink address whose port id is left at zero names the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(sock.fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return result;
    }

    // The buffer is read through an nlmsghdr pointer below, so it needs that type's alignment.
    alignas(nlmsghdr) char buffer[8192];
    ssize_t got;
    do {
        got = ::recv(sock.fd, buffer, sizeof buffer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < static_cast<ssize_t>(sizeof(nlmsghdr))) return result;

    const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
    // NLMSG_OK checks that the length the header claims fits in the bytes received, so the later
    // length tests against nlmsg_len also bound what is read from the buffer.
    if (!NLMSG_OK(reply, static_cast<unsigned>(got))) return result;
    if (reply->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        // ENOENT: the kernel knows no socket of that four-tuple.
        if (reply->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error == -ENOENT) {
            result.answer = SockDiagAnswer::NoOwner;
        }
        // Any other error, such as a refused request, leaves the answer Unavailable rather than
        // claiming that there is no owner.
        return result;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return result;
    }
    const auto* info = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // A socket without an inode has been closed by its process (time-wait
    // or orphaned): the kernel no longer reports a trustworthy owner.
    if (info->idiag_inode == 0) {
        result.answer = SockDiagAnswer::NoOwner;
        return result;
    }
    result.answer = SockDiagAnswer::Owned;
    result.uid = static_cast<uid_t>(info->idiag_uid);
    result.inode = info->idiag_inode;
    return result;
}

}  // namespace rook::platform
