// The transport under stress with real processes: a listener killed right
// after answering, a reader that stops reading, senders that close early
// and peers that connect and say nothing.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/transport/frame.h"
#include "common/transport/registry.h"
#include "common/transport/spool.h"
#include "platform/tcp.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;
using platform::Clock;

std::string msg_line(const std::string& from, const std::string& body) {
    return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
}

class TransportFaults : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    BackgroundProcess listen(const std::string& id) {
        auto before = registry_address(id, rookery());
        BackgroundProcess p = BackgroundProcess::rook({"poll", id});
        EXPECT_TRUE(wait_until([&] {
            auto now = registry_address(id, rookery());
            return now && now != before;
        })) << "listener for " << id << " did not register: " << p.stderr_text();
        return p;
    }

    ProcResult send(const std::string& target, const std::string& from, const std::string& body) {
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook({"send", target, from}, opts);
    }

    // A raw connection to the perch's listener.
    platform::Socket connect_to(const std::string& id) {
        auto address = registry_address(id, rookery());
        EXPECT_TRUE(address);
        auto addr = platform::parse_socket_address(address.value_or(""));
        EXPECT_TRUE(addr);
        auto conn = platform::connect_with_timeout(*addr, 2s);
        EXPECT_TRUE(conn);
        return std::move(conn).value();
    }
};

// Once the listener has answered a frame, the message is its to deliver:
// killing it then must not lose the message.
TEST_F(TransportFaults, AMessageAnsweredByAListenerSurvivesItsKill) {
    BackgroundProcess first = listen("bob");
    platform::Socket conn = connect_to("bob");
    ASSERT_TRUE(write_frame(conn, "alice", "answered then killed", Clock::now() + 2s));
    // Read the answer without confirming it, as a sender that is slow to
    // confirm would, then kill the listener.
    auto answer = platform::read_exact(conn, 1, Clock::now() + 10s);
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(answer.value()[0], FRAME_ACK);
    ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
    EXPECT_EQ(first.wait_exit(), -1);
    conn.close();

    BackgroundProcess second = listen("bob");
    EXPECT_EQ(second.read_line(), msg_line("alice", "answered then killed"));
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(pending_count("bob", rookery()).value(), 0);
}

// Whether any thread of `pid` is blocked writing into a full pipe.
bool blocked_in_pipe_write(pid_t pid) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "wchan");
        std::string wchan;
        std::getline(in, wchan);
        if (wchan.find("pipe_write") != std::string::npos) return true;
    }
    return false;
}

// A listener whose reader stopped reading holds nothing that a sender
// needs: the send succeeds while the output is blocked, and once the reader
// reads again every message is printed exactly once.
TEST_F(TransportFaults, AStalledReaderBlocksNoSender) {
    constexpr int kWaiting = 250;
    const std::string pad(280, 'x');
    for (int i = 0; i < kWaiting; ++i) {
        ASSERT_TRUE(spool_message("bob", "alice", "w" + std::to_string(i) + pad, rookery()));
    }
    BackgroundProcess bob = listen("bob");
    // Nothing reads its output: it fills the pipe and blocks.
    (void)wait_until([&] { return blocked_in_pipe_write(bob.pid()); }, 10s);

    auto sent = send("bob", "carol", "probe");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    RunOptions hook;
    hook.stdin_text = R"({"session_id":"nobody"})";
    EXPECT_EQ(run_rook({"hook-check"}, hook).exit_code, 0);

    std::map<std::string, int> seen;
    while (static_cast<int>(seen.size()) < kWaiting + 1) {
        auto line = bob.read_line();
        if (!line) break;
        seen[*line]++;
    }
    for (int i = 0; i < kWaiting; ++i) {
        EXPECT_EQ(seen[msg_line("alice", "w" + std::to_string(i) + pad)], 1) << i;
    }
    EXPECT_EQ(seen[msg_line("carol", "probe")], 1);
    EXPECT_EQ(bob.stop(), 0);
    EXPECT_EQ(pending_count("bob", rookery()).value(), 0);
}

// Frames are read before their sender is judged: one whose sender closed
// without waiting for the answer is refused with a warning, one that its
// sender withdrew is passed over without a word.
TEST_F(TransportFaults, AFrameFromASenderThatClosedAtOnceIsReported) {
    BackgroundProcess bob = listen("bob");
    auto closed_before_answer = [&](bool withdraw) {
        // Stopped, the listener takes the connection only after its sender
        // has gone.
        ASSERT_EQ(::kill(bob.pid(), SIGSTOP), 0);
        {
            platform::Socket conn = connect_to("bob");
            ASSERT_TRUE(write_frame(conn, "alice", withdraw ? "withdrawn" : "fire and forget",
                                    Clock::now() + 2s));
            if (withdraw) withdraw_frame(conn);
        }
        ASSERT_EQ(::kill(bob.pid(), SIGCONT), 0);
    };

    closed_before_answer(true);
    ASSERT_EQ(send("bob", "alice", "after the withdrawn one").exit_code, 0);
    EXPECT_EQ(bob.read_line(), msg_line("alice", "after the withdrawn one"));
    EXPECT_EQ(bob.stderr_text().find("refused a message"), std::string::npos) << bob.stderr_text();

    closed_before_answer(false);
    ASSERT_EQ(send("bob", "alice", "after the closed one").exit_code, 0);
    EXPECT_EQ(bob.read_line(), msg_line("alice", "after the closed one"));
    EXPECT_EQ(bob.stop(), 0);
    EXPECT_NE(bob.stderr_text().find("WARNING: refused a message for perch 'bob'"),
              std::string::npos)
        << bob.stderr_text();
    EXPECT_EQ(pending_count("bob", rookery()).value(), 0);
}

// Peers that connect and send nothing delay no one: a send meanwhile is
// taken at once by the listener, not left to the spool.
TEST_F(TransportFaults, IdlePeersDelayNoSender) {
    BackgroundProcess bob = listen("bob");
    std::vector<platform::Socket> idle;
    for (int i = 0; i < 3; ++i) idle.push_back(connect_to("bob"));
    auto sent = send("bob", "alice", "past the idle ones");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to bob\n");
    EXPECT_EQ(bob.read_line(), msg_line("alice", "past the idle ones"));
    idle.clear();
    EXPECT_EQ(bob.stop(), 0);
}

}  // namespace
}  // namespace rook::test
