// The listener note with real processes: a send reaches a streaming `poll`
// through its note without the registry, and a note that is stale or names
// another perch's listener never delivers a message anywhere but to its
// target (through the registry, or into the target's spool).

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "platform/tcp.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

class DirectAddress : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    // A streaming listener, once its note and its registry row are written.
    BackgroundProcess listen(const std::string& id) {
        BackgroundProcess p = BackgroundProcess::rook({"poll", id});
        EXPECT_TRUE(wait_until([&] {
            auto note = read_listener_note(rookery(), id);
            return note && note->pid == static_cast<std::uint32_t>(p.pid()) &&
                   registry_address(id, rookery()) == note->address;
        })) << "listener for "
            << id << " did not start: " << p.stderr_text();
        return p;
    }

    ProcResult send(const std::string& target, const std::string& body) {
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook({"send", target, "carol"}, opts);
    }

    void put_note(const std::string& id, const std::string& text) {
        write_file(listener_note_path(rookery(), id), text);
    }
};

// With its note in place a listener is reached without the registry: even
// with its row gone the message is pushed. The note goes when it stops.
TEST_F(DirectAddress, TheNoteReachesTheListenerWithoutTheRegistry) {
    BackgroundProcess bob = listen("bob");
    ASSERT_TRUE(unregister_agent("bob", rookery()));
    auto sent = send("bob", "by the note");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to bob\n");
    EXPECT_EQ(bob.read_line(), msg_line("carol", "by the note"));
    EXPECT_EQ(bob.stop(), 0);
    EXPECT_FALSE(fs::exists(listener_note_path(rookery(), "bob")));
}

// Every way a note can be wrong: each message still reaches bob exactly
// once, through the registry, and alice's listener, whose address, process
// or descriptor the note borrows, gets none of them.
TEST_F(DirectAddress, AStaleOrForeignNoteFallsBackToTheRegistry) {
    BackgroundProcess alice = listen("alice");
    BackgroundProcess bob = listen("bob");
    const ListenerNote a = read_listener_note(rookery(), "alice").value();
    const ListenerNote b = read_listener_note(rookery(), "bob").value();

    // A process that has ended, and a port nobody listens on.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    std::string closed_port;
    {
        auto sock = platform::listen_loopback();
        ASSERT_TRUE(sock);
        closed_port =
            platform::format_socket_address(platform::local_address(sock.value()).value());
    }

    auto with = [](ListenerNote n, auto change) {
        change(n);
        return format_listener_note(n);
    };
    const std::vector<std::pair<std::string, std::string>> notes = {
        {"alice's whole note", format_listener_note(a)},
        {"alice's address", with(b, [&](ListenerNote& n) { n.address = a.address; })},
        {"alice's process", with(b,
                                 [&](ListenerNote& n) {
                                     n.pid = a.pid;
                                     n.start_ticks = a.start_ticks;
                                     n.fd = a.fd;
                                 })},
        {"another start time (a reused pid)", with(b, [](ListenerNote& n) { ++n.start_ticks; })},
        {"another descriptor", with(b, [](ListenerNote& n) { n.fd = 0; })},
        {"a process that has ended",
         with(b, [&](ListenerNote& n) { n.pid = static_cast<std::uint32_t>(gone); })},
        {"nobody listening", with(b, [&](ListenerNote& n) { n.address = closed_port; })},
        {"not a note", "127.0.0.1:1\n"},
    };
    for (const auto& [what, text] : notes) {
        SCOPED_TRACE(what);
        put_note("bob", text);
        auto sent = send("bob", "for bob: " + what);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, "Delivered to bob\n");
        EXPECT_EQ(bob.read_line(), msg_line("carol", "for bob: " + what));
    }
    // Alice's next line is the first message meant for her.
    auto sent = send("alice", "for alice");
    EXPECT_EQ(sent.out, "Delivered to alice\n") << sent.err;
    EXPECT_EQ(alice.read_line(), msg_line("carol", "for alice"));
    EXPECT_EQ(bob.stop(), 0);
    EXPECT_EQ(alice.stop(), 0);
    EXPECT_EQ(pending_count("bob", rookery()).value(), 0);
}

// A perch with no listener whose note names another perch's live listener
// (a note left behind, the port since taken by that listener): the message
// waits in its own spool and the other listener never sees it.
TEST_F(DirectAddress, ANoteNamingAnotherPerchsListenerNeverDeliversThere) {
    BackgroundProcess alice = listen("alice");
    fs::create_directories(perch_dir("bob"));
    put_note("bob", format_listener_note(read_listener_note(rookery(), "alice").value()));
    auto sent = send("bob", "only for bob");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n");
    auto rows = peek_all("bob", rookery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].body, "only for bob");

    sent = send("alice", "for alice");
    EXPECT_EQ(sent.out, "Delivered to alice\n") << sent.err;
    EXPECT_EQ(alice.read_line(), msg_line("carol", "for alice"));
    EXPECT_EQ(alice.stop(), 0);
}

}  // namespace
}  // namespace rook::test
