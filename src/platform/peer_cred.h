#pragma once
// Which local user owns the other end of an accepted loopback TCP
// connection. TCP carries no credentials, so the owner is asked of the
// kernel (socket diagnostics, falling back to its socket tables
// /proc/net/tcp and /proc/net/tcp6): the peer's own
// socket is the entry whose local address is the connection's remote
// address and whose remote address is the connection's local address.

#include <sys/types.h>

#include <optional>
#include <string_view>

#include "platform/tcp.h"

namespace rook::platform {

// Looks the socket with local address `local` and remote address `remote`
// up in one table text in the format of /proc/net/tcp or /proc/net/tcp6 and
// returns the uid column of its entry. An entry whose socket no longer
// belongs to any process (inode 0: closed, time-wait) gives none.
std::optional<uid_t> find_socket_uid(std::string_view table, const SocketAddress& local,
                                     const SocketAddress& remote);

// The uid of the process that owns the other end of `conn`, or none when it
// cannot be found (a peer that has already closed its socket included).
std::optional<uid_t> tcp_peer_uid(const Socket& conn);

// True when the other end of `conn` belongs to this process's effective user.
bool peer_is_same_user(const Socket& conn);

// The uid of the process that owns the socket listening on `addr` (the one
// a connection to `addr` reaches: bound to that address or to the wildcard
// address, on that port), or none when no such socket can be found. The
// listening socket is asked for, not a connection's accepted end, which has
// no owner until the listener accepts it.
std::optional<uid_t> listening_socket_uid(const SocketAddress& addr);

// The owner and the inode of that listening socket: the inode names the
// socket itself, so that a process's descriptor can be matched with it.
struct SocketOwner {
    uid_t uid = 0;
    unsigned long long inode = 0;
};
std::optional<SocketOwner> listening_socket_owner(const SocketAddress& addr);

}  // namespace rook::platform
