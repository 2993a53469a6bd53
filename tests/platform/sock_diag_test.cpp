#include "platform/sock_diag.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "platform/peer_cred.h"
#include "platform/proc_file.h"
#include "platform/tcp.h"
#include "support/test_env.h"

namespace rook::platform {
namespace {

using namespace std::chrono_literals;

// A real loopback connection: the kernel names this process's user as the
// owner of the client socket, seen from the accepting side's addresses, and
// knows no socket for a made-up four-tuple.
TEST(SockDiag, OwnerOfALoopbackPeerIsThisUser) {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.ok()) << listener.error();
    auto where = local_address(listener.value());
    ASSERT_TRUE(where.ok());
    auto client = connect_with_timeout(where.value(), 2000ms);
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(wait_acceptable(listener.value(), 2000));
    auto conn = accept_pending(listener.value());
    ASSERT_TRUE(conn.ok()) << conn.error();

    auto ours = local_address(conn.value());
    auto theirs = peer_address(conn.value());
    ASSERT_TRUE(ours.ok() && theirs.ok());

    auto owner = sock_diag_tcp_owner(theirs.value(), ours.value());
    if (owner.answer == SockDiagAnswer::Unavailable) {
        GTEST_SKIP() << "socket diagnostics are not available here";
    }
    ASSERT_EQ(owner.answer, SockDiagAnswer::Owned);
    EXPECT_EQ(owner.uid, ::geteuid());

    // Swapping the ends names the accepted socket, also ours.
    auto accepted = sock_diag_tcp_owner(ours.value(), theirs.value());
    EXPECT_EQ(accepted.answer, SockDiagAnswer::Owned);

    // A four-tuple nobody uses.
    auto nobody = parse_socket_address("127.0.0.1:1");
    ASSERT_TRUE(nobody.has_value());
    EXPECT_EQ(sock_diag_tcp_owner(*nobody, ours.value()).answer, SockDiagAnswer::NoOwner);
}

// The owner of a listening socket is found by its address alone, before
// any connection is accepted; a port nobody listens on has none.
TEST(SockDiag, OwnerOfAListeningSocket) {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.ok()) << listener.error();
    auto where = local_address(listener.value());
    ASSERT_TRUE(where.ok());
    EXPECT_EQ(listening_socket_uid(where.value()), ::geteuid());
    // A connection waiting in the queue changes nothing.
    auto client = connect_with_timeout(where.value(), 2000ms);
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(listening_socket_uid(where.value()), ::geteuid());

    listener.value().close();
    EXPECT_EQ(listening_socket_uid(where.value()), std::nullopt);
}

// The listening socket's inode is the one its process's descriptor names,
// so a process can be matched with the socket on a port; a descriptor that
// is not a socket, or not open, names none.
TEST(SockDiag, TheListeningSocketIsTheOneItsDescriptorHolds) {
    auto listener = listen_loopback();
    ASSERT_TRUE(listener.ok()) << listener.error();
    auto where = local_address(listener.value());
    ASSERT_TRUE(where.ok());
    auto owner = listening_socket_owner(where.value());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->uid, ::geteuid());
    const auto pid = static_cast<std::uint64_t>(::getpid());
    EXPECT_EQ(fd_socket_inode(pid, listener.value().fd()), owner->inode);

    auto other = listen_loopback();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_NE(fd_socket_inode(pid, other.value().fd()), owner->inode);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    EXPECT_EQ(fd_socket_inode(pid, pipe_fds[0]), std::nullopt);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(fd_socket_inode(pid, pipe_fds[0]), std::nullopt);
    EXPECT_EQ(fd_socket_inode(0, listener.value().fd()), std::nullopt);

    // Held at any descriptor: this process holds it, a process that has
    // ended and one that never held it do not.
    EXPECT_TRUE(process_holds_socket(pid, owner->inode));
    const auto closed = fd_socket_inode(pid, other.value().fd());
    ASSERT_TRUE(closed);
    other.value().close();
    EXPECT_FALSE(process_holds_socket(pid, *closed));
    EXPECT_FALSE(process_holds_socket(test::gone_pid(), owner->inode));
    EXPECT_FALSE(process_holds_socket(static_cast<std::uint64_t>(::getppid()), owner->inode));
    EXPECT_FALSE(process_holds_socket(0, owner->inode));
}

}  // namespace
}  // namespace rook::platform
