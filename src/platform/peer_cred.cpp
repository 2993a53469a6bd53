#include "platform/peer_cred.h"

#include "platform/sock_diag.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace rook::platform {

namespace {

// An address as the tables print it: the IP as 32-bit words in the
// kernel's own byte order (one word for IPv4, four for IPv6) and the port
// in host order. IPv4 peers of an IPv6 socket appear as ::ffff:a.b.c.d.
struct TableAddress {
    std::array<uint32_t, 4> words{};
    int word_count = 0;
    uint16_t port = 0;
};

TableAddress to_table_address(const SocketAddress& addr, bool as_v6) {
    TableAddress out;
    if (addr.storage.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr.storage);
        std::memcpy(out.words.data(), &in6->sin6_addr, 16);
        out.word_count = 4;
        out.port = ntohs(in6->sin6_port);
        return out;
    }
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(&addr.storage);
    out.port = ntohs(in4->sin_port);
    if (!as_v6) {
        std::memcpy(out.words.data(), &in4->sin_addr, 4);
        out.word_count = 1;
        return out;
    }
    // ::ffff:a.b.c.d
    std::array<unsigned char, 16> bytes{};
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &in4->sin_addr, 4);
    std::memcpy(out.words.data(), bytes.data(), 16);
    out.word_count = 4;
    return out;
}

// Parses "HEX:PORT" of a table line.
std::optional<TableAddress> parse_table_address(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view ip = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if ((ip.size() != 8 && ip.size() != 32) || port.size() != 4) {
        return std::nullopt;
    }
    TableAddress out;
    out.word_count = static_cast<int>(ip.size() / 8);
    for (int i = 0; i < out.word_count; ++i) {
        std::string word(ip.substr(static_cast<std::size_t>(i) * 8, 8));
        char* end = nullptr;
        out.words[static_cast<std::size_t>(i)] =
            static_cast<uint32_t>(std::strtoul(word.c_str(), &end, 16));
        if (end != word.c_str() + 8) {
            return std::nullopt;
        }
    }
    std::string p(port);
    char* end = nullptr;
    out.port = static_cast<uint16_t>(std::strtoul(p.c_str(), &end, 16));
    if (end != p.c_str() + 4) {
        return std::nullopt;
    }
    return out;
}

bool same(const TableAddress& a, const TableAddress& b) {
    if (a.word_count != b.word_count || a.port != b.port) {
        return false;
    }
    for (int i = 0; i < a.word_count; ++i) {
        if (a.words[static_cast<std::size_t>(i)] != b.words[static_cast<std::size_t>(i)]) {
            return false;
        }
    }
    return true;
}

std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

namespace {

// The uid and inode columns of the table entry of that socket.
std::optional<SocketOwner> find_socket_entry(std::string_view table, const SocketAddress& local,
                                             const SocketAddress& remote) {
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // header
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, loc, rem, state, queues, timer, retr, uid, timeout, inode;
        if (!(fields >> slot >> loc >> rem >> state >> queues >> timer >> retr >> uid >> timeout >>
              inode)) {
            continue;
        }
        auto l = parse_table_address(loc);
        auto r = parse_table_address(rem);
        if (!l || !r) {
            continue;
        }
        bool v6 = l->word_count == 4;
        if (same(*l, to_table_address(local, v6)) && same(*r, to_table_address(remote, v6))) {
            // An entry without an inode is a socket that its process has
            // closed already (time-wait or orphaned); the kernel no longer
            // reports a trustworthy owner for it.
            if (inode == "0") {
                return std::nullopt;
            }
            char* end = nullptr;
            unsigned long value = std::strtoul(uid.c_str(), &end, 10);
            if (end == uid.c_str() || *end != '\0') {
                return std::nullopt;
            }
            char* inode_end = nullptr;
            unsigned long long number = std::strtoull(inode.c_str(), &inode_end, 10);
            if (inode_end == inode.c_str() || *inode_end != '\0') {
                return std::nullopt;
            }
            return SocketOwner{static_cast<uid_t>(value), number};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<uid_t> find_socket_uid(std::string_view table, const SocketAddress& local,
                                     const SocketAddress& remote) {
    if (auto entry = find_socket_entry(table, local, remote)) {
        return entry->uid;
    }
    return std::nullopt;
}

std::optional<uid_t> tcp_peer_uid(const Socket& conn) {
    auto ours = local_address(conn);
    auto theirs = peer_address(conn);
    if (!ours || !theirs) {
        return std::nullopt;
    }
    // The peer's socket: local = their address, remote = ours. Ask the
    // kernel for that one socket first; scan the tables (whose size grows
    // with every socket on the machine) only when it cannot be asked.
    auto direct = sock_diag_tcp_owner(theirs.value(), ours.value());
    if (direct.answer == SockDiagAnswer::Owned) {
        return direct.uid;
    }
    if (direct.answer == SockDiagAnswer::NoOwner) {
        return std::nullopt;
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        if (auto uid = find_socket_uid(read_all(table), theirs.value(), ours.value())) {
            return uid;
        }
    }
    return std::nullopt;
}

std::optional<SocketOwner> listening_socket_owner(const SocketAddress& addr) {
    const int family = addr.storage.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        return std::nullopt;
    }
    // A listening socket's remote end is the wildcard address, port 0.
    SocketAddress nowhere;
    nowhere.storage.ss_family = static_cast<sa_family_t>(family);
    nowhere.length = addr.length;
    auto direct = sock_diag_tcp_owner(addr, nowhere);
    if (direct.answer == SockDiagAnswer::Owned) {
        return SocketOwner{direct.uid, direct.inode};
    }
    if (direct.answer == SockDiagAnswer::NoOwner) {
        return std::nullopt;
    }
    // The tables: the socket bound to the address itself, else one bound
    // to the wildcard address on the same port.
    SocketAddress any = addr;
    if (family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&any.storage)->sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        reinterpret_cast<sockaddr_in6*>(&any.storage)->sin6_addr = in6addr_any;
    }
    const char* table = family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
    const std::string text = read_all(table);
    for (const SocketAddress* local : {&addr, static_cast<const SocketAddress*>(&any)}) {
        if (auto entry = find_socket_entry(text, *local, nowhere)) {
            return entry;
        }
    }
    return std::nullopt;
}

std::optional<uid_t> listening_socket_uid(const SocketAddress& addr) {
    if (auto owner = listening_socket_owner(addr)) {
        return owner->uid;
    }
    return std::nullopt;
}

bool peer_is_same_user(const Socket& conn) {
    auto uid = tcp_peer_uid(conn);
    return uid.has_value() && *uid == ::geteuid();
}

}  // namespace rook::platform
