#pragma once
// The owner of one TCP socket, asked of the kernel directly through the
// socket-diagnostics netlink interface: an exact lookup by the socket's
// four-tuple, so its cost does not grow with the number of sockets on the
// machine (unlike a scan of /proc/net/tcp).

#include <sys/types.h>

#include <optional>

#include "platform/tcp.h"

namespace rook::platform {

// What the kernel says of the socket whose local address is `local` and
// whose remote address is `remote`.
enum class SockDiagAnswer {
    Owned,       // an open socket; `uid` holds its owner
    NoOwner,     // no such socket, or one its process has closed already
    Unavailable  // the interface could not be asked; use another source
};

struct SockDiagResult {
    SockDiagAnswer answer = SockDiagAnswer::Unavailable;
    uid_t uid = 0;
    unsigned long long inode = 0;  // the socket's inode (Owned only)
};

SockDiagResult sock_diag_tcp_owner(const SocketAddress& local, const SocketAddress& remote);

}  // namespace rook::platform
