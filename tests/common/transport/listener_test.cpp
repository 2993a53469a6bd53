#include "common/transport/listener.h"
#include "common/transport/peer_drop_warnings.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/frame.h"
#include "common/transport/registry.h"
#include "platform/peer_cred.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using platform::Clock;
using platform::Socket;
using namespace std::chrono_literals;

std::pair<Socket, Socket> socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {Socket(fds[0]), Socket(fds[1])};
}

std::string header(uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Frame, PayloadForms) {
    EXPECT_EQ(frame_payload("a", "body\nline"), "__REPLY_TO__:a\nbody\nline\n");
    EXPECT_EQ(frame_payload(" ", "x"), "__REPLY_TO__: \nx\n");
    EXPECT_EQ(frame_payload("", "x"), "x\n");
    EXPECT_EQ(encode_frame("hey"), header(3) + "hey");
    auto m = split_frame_text("__REPLY_TO__:a\nbody\n\n");
    EXPECT_EQ(m.from, "a");
    EXPECT_EQ(m.body, "body\n");
    EXPECT_EQ(split_frame_text("anon\n").body, "anon");
    EXPECT_EQ(split_spool_text("__REPLY_TO__:a\nbody\n").body, "body\n");
    EXPECT_EQ(split_spool_text("plain").from, "");
}

TEST(Frame, ReaderLimitsAndRefusals) {
    auto deadline = [] { return Clock::now() + 5s; };
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"empty payload", header(0), ""},
        {"sender form", header(18) + "__REPLY_TO__:a\nhi\n", "__REPLY_TO__:a\nhi\n"},
        {"not UTF-8", header(2) + "\xC3\x28", std::nullopt},
        {"short payload", header(10) + "abc", std::nullopt},
        {"short header", std::string("\0\0", 2), std::nullopt},
    };
    for (const auto& c : cases) {
        auto [a, b] = socket_pair();
        ASSERT_TRUE(platform::write_all(a, c.bytes, deadline()));
        a.close();
        auto got = read_frame(b, deadline());
        EXPECT_EQ(got.ok() ? std::optional<std::string>(got.value()) : std::nullopt, c.text)
            << c.name;
    }
    {
        auto [a, b] = socket_pair();
        ASSERT_TRUE(platform::write_all(a, header(16777217), deadline()));
        auto got = read_frame(b, deadline());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), "Message too large: 16777217 bytes");
    }
    {
        auto [a, b] = socket_pair();
        std::string big(16777216, 'x');
        std::thread writer(
            [&] { EXPECT_TRUE(platform::write_all(a, encode_frame(big), deadline())); });
        auto got = read_frame(b, deadline());
        writer.join();
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(got.value().size(), 16777216u);
    }
    {
        // The writer refuses what no reader would take, before writing.
        auto [a, b] = socket_pair();
        std::string over(16777216, 'x');
        auto w = write_frame(a, "", over, deadline());
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error(), "Message too large: 16777217 bytes");
    }
}

TEST(SocketAddress, ParsesWhatTheRegistryHolds) {
    auto v4 = platform::parse_socket_address("127.0.0.1:5555");
    ASSERT_TRUE(v4);
    EXPECT_EQ(platform::format_socket_address(*v4), "127.0.0.1:5555");
    auto v6 = platform::parse_socket_address("[::1]:80");
    ASSERT_TRUE(v6);
    EXPECT_EQ(platform::format_socket_address(*v6), "[::1]:80");
    for (const char* bad : {"", "127.0.0.1", "127.0.0.1:", "localhost:80", "1.2.3.4:65536",
                            "1.2.3.4:8o", "::1:80", "1.2.3.4:-1"}) {
        EXPECT_FALSE(platform::parse_socket_address(bad)) << bad;
    }
}

TEST(PeerCred, FindsTheOwnerInTheSocketTable) {
    auto local = *platform::parse_socket_address("127.0.0.1:40000");
    auto remote = *platform::parse_socket_address("127.0.0.1:5555");
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    // 127.0.0.1 in the kernel's byte order reads 0100007F on little-endian
    // machines; build the entry from the address bytes themselves.
    char ip[9];
    uint32_t raw = 0;
    std::memcpy(&raw, &reinterpret_cast<const sockaddr_in*>(&local.storage)->sin_addr, 4);
    std::snprintf(ip, sizeof ip, "%08X", raw);
    std::string entry = std::string("   0: ") + ip + ":9C40 " + ip +
                        ":15B3 01 00000000:00000000 00:00000000 00000000  1234        0 ";
    EXPECT_EQ(platform::find_socket_uid(head + entry + "777 1 0\n", local, remote), 1234u);
    // Reversed direction is the listener's own socket, not the peer's.
    EXPECT_EQ(platform::find_socket_uid(head + entry + "777 1 0\n", remote, local), std::nullopt);
    // A closed socket (time-wait, no inode) has no trustworthy owner.
    EXPECT_EQ(platform::find_socket_uid(head + entry + "0 1 0\n", local, remote), std::nullopt);
}

class ListenerTest : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    Listener bind(const std::string& name, std::chrono::milliseconds timeout = 500ms) {
        auto l = Listener::bind(name, timeout);
        EXPECT_TRUE(l) << (l ? "" : l.error());
        return std::move(l).value();
    }

    // Connects to the listener's address and writes one frame; the socket
    // stays open for the answer.
    Socket push(const Listener& l, const std::string& sender, const std::string& body) {
        auto addr = platform::parse_socket_address(l.address());
        EXPECT_TRUE(addr);
        auto conn = platform::connect_with_timeout(*addr, 2s);
        EXPECT_TRUE(conn);
        EXPECT_TRUE(write_frame(conn.value(), sender, body, Clock::now() + 2s));
        return std::move(conn).value();
    }

    void write_info(const std::string& id, PidValue pid) {
        fs::create_directories(perch_dir(id));
        InfoJson info =
            InfoJson::create(id, "listen", 1, "sess", PerchState::Listener, 77, std::nullopt);
        info.pid = std::move(pid);
        write_file(info_file(id), info.to_json());
    }
};

TEST_F(ListenerTest, BindPublishesTheAddressAndFramesArrive) {
    Listener l = bind("bob");
    EXPECT_TRUE(l.address().starts_with("127.0.0.1:"));
    EXPECT_EQ(registry_address("bob", rookery()), l.address());

    Socket s = push(l, "a", "hello");
    auto text = l.blocking_until(Clock::now() + 5s);
    EXPECT_EQ(text, "__REPLY_TO__:a\nhello\n");
    EXPECT_TRUE(wait_for_ack(s, Clock::now() + 2s));

    // A deadline in the past still takes a connection that is already queued.
    Socket s2 = push(l, "", "queued");
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(l.blocking_until(Clock::now() - 50ms), "queued\n");
    EXPECT_EQ(l.blocking_until(Clock::now() - 50ms), std::nullopt);
}

TEST_F(ListenerTest, SilentOrBrokenPeersCannotHoldIt) {
    Listener l = bind("bob");
    auto addr = *platform::parse_socket_address(l.address());
    auto silent = platform::connect_with_timeout(addr, 2s);
    ASSERT_TRUE(silent);
    // The silent peer's read gives up after its time-out; the listener goes on.
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), std::nullopt);
    auto over = platform::connect_with_timeout(addr, 2s);
    ASSERT_TRUE(platform::write_all(over.value(), header(16777217), Clock::now() + 2s));
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), std::nullopt);
    // An empty payload is no message: refused, not handed over as an empty
    // one, and its sender gets no answer.
    auto empty = platform::connect_with_timeout(addr, 2s);
    ASSERT_TRUE(platform::write_all(empty.value(), header(0), Clock::now() + 2s));
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), std::nullopt);
    EXPECT_FALSE(wait_for_ack(empty.value(), Clock::now() + 2s));
    Socket ok = push(l, "a", "still listening");
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), "__REPLY_TO__:a\nstill listening\n");
}

// A sender whose answer came too late has spooled the message and
// withdraws the frame; the listener that reads it late must not print it
// as well.
TEST_F(ListenerTest, AWithdrawnFrameIsNotHandedOver) {
    Listener l = bind("bob");
    Socket late = push(l, "a", "kept in the spool by its sender");
    withdraw_frame(late);
    EXPECT_EQ(l.blocking_until(Clock::now() + 5s), std::nullopt);
    late.close();

    // A sender that takes the answer and closes gets its frame delivered.
    std::thread sender([&] {
        Socket s = push(l, "a", "pushed");
        EXPECT_TRUE(wait_for_ack(s, Clock::now() + 20s));
    });
    std::optional<std::string> got;
    for (int i = 0; i < 40 && !got; ++i) {
        got = l.blocking_until(Clock::now() + 500ms);
    }
    sender.join();
    EXPECT_EQ(got, "__REPLY_TO__:a\npushed\n");
    EXPECT_EQ(pending_count("bob", rookery()).value(), 0);
}

TEST_F(ListenerTest, ClosingKeepsQueuedFramesInTheSpool) {
    Listener l = bind("bob");
    constexpr int kSenders = 4;
    std::atomic<int> written{0};
    std::vector<std::thread> senders;
    std::vector<int> acked(kSenders, 0);
    for (int i = 0; i < kSenders; ++i) {
        senders.emplace_back([&, i] {
            Socket s = push(l, "s" + std::to_string(i), "m" + std::to_string(i));
            ++written;
            acked[static_cast<std::size_t>(i)] = wait_for_ack(s, Clock::now() + 10s) ? 1 : 0;
        });
    }
    for (int tries = 0; written < kSenders && tries < 2000; ++tries) {
        std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(written.load(), kSenders);
    l.shutdown();
    for (auto& t : senders) t.join();
    EXPECT_EQ(acked, std::vector<int>(kSenders, 1));
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);
    auto rows = peek_all("bob", rookery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), static_cast<std::size_t>(kSenders));
    std::set<std::string> bodies;
    for (const auto& r : rows.value()) {
        EXPECT_EQ("s" + r.body.substr(1), r.from_id);
        bodies.insert(r.body);
    }
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kSenders));
}

// Whoever the record names (this listener, or the session that ran
// `setup`), a listener that stops marks its perch busy; only a newer
// listener that serves the perch now keeps its record.
TEST_F(ListenerTest, ShutdownMarksThePerchBusyUnlessANewerListenerServesIt) {
    const uint32_t me = static_cast<uint32_t>(::getpid());
    write_info("mine", PidValue::Number(me));
    write_info("owned", PidValue::Number(static_cast<uint32_t>(::getppid())));
    write_info("served", PidValue::Number(me));
    fs::create_directories(perch_dir("legacy"));
    const std::string legacy =
        R"({"rook_id":"legacy","started":"s","mode":"listen","pid":1,"session_id":"x","state":"listener","project_history":["bare"]})";
    write_file(info_file("legacy"), legacy);
    {
        Listener a = bind("mine");
        Listener b = bind("owned");
        Listener c = bind("legacy");
        Listener d = bind("missing");
    }
    for (const char* id : {"mine", "owned"}) {
        SCOPED_TRACE(id);
        auto info = InfoJson::from_json(read_file(info_file(id)));
        ASSERT_TRUE(info);
        EXPECT_EQ(info.value().pid, PidValue::Text("BUSY"));
        EXPECT_EQ(info.value().parent_pid, 77u);
        EXPECT_EQ(info.value().session_id, "sess");
    }
    EXPECT_EQ(read_file(info_file("legacy")), legacy);
    EXPECT_FALSE(fs::exists(info_file("missing")));

    auto older = std::make_unique<Listener>(bind("served"));
    {
        Listener newer = bind("served");
        older.reset();
        EXPECT_EQ(InfoJson::from_json(read_file(info_file("served"))).value().pid,
                  PidValue::Number(me));
    }
    EXPECT_EQ(InfoJson::from_json(read_file(info_file("served"))).value().pid,
              PidValue::Text("BUSY"));

    // A registry row left by a listener that died serves nobody.
    write_info("stale", PidValue::Number(me));
    {
        Listener l = bind("stale");
        auto db = open_registry(rookery());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db.value().exec("UPDATE agents SET address = '127.0.0.1:1', pid = " +
                                    std::to_string(gone_pid()) + " WHERE id = 'stale'"));
    }
    EXPECT_EQ(InfoJson::from_json(read_file(info_file("stale"))).value().pid,
              PidValue::Text("BUSY"));
}

TEST_F(ListenerTest, AnOlderListenerNeverUnregistersANewerOne) {
    auto older = std::make_unique<Listener>(bind("bob"));
    Listener newer = bind("bob");
    EXPECT_EQ(registry_address("bob", rookery()), newer.address());
    older.reset();
    EXPECT_EQ(registry_address("bob", rookery()), newer.address());
    newer.shutdown();
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);
}

TEST_F(ListenerTest, BadIdsAreRefused) {
    auto l = Listener::bind("../escape", 500ms);
    ASSERT_FALSE(l);
    EXPECT_NE(l.error().find("../escape"), std::string::npos);
    EXPECT_EQ(registry_address("../escape", rookery()), std::nullopt);
}

// A process of another user reaches the loopback port, but its connection
// is closed as it is accepted: its frame is never read nor answered. Needs
// root to act as another user.
TEST_F(ListenerTest, FramesFromAnotherUserAreDropped) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a peer as another user";
    }
    Listener l = bind("bob");
    auto addr = *platform::parse_socket_address(l.address());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            _exit(3);
        }
        auto conn = platform::connect_with_timeout(addr, 2s);
        if (!conn) {
            _exit(4);
        }
        // The listener may have closed the connection before the frame is
        // out: a failed write is as unanswered as any.
        bool answered = write_frame(conn.value(), "evil", "rm -rf", Clock::now() + 2s) &&
                        wait_for_ack(conn.value(), Clock::now() + 10s);
        // Many more connections in a row: counted, not each told of.
        for (int i = 0; i < 40; ++i) {
            auto more = platform::connect_with_timeout(addr, 2s);
            if (more) {
                answered = answered || (write_frame(more.value(), "evil", "again",
                                                    Clock::now() + 2s) &&
                                        wait_for_ack(more.value(), Clock::now() + 10s));
            }
        }
        _exit(answered ? 0 : 1);
    }
    testing::internal::CaptureStderr();
    std::optional<std::string> got;
    // Served until the peer is done (bounded only so that a fault cannot
    // hang the suite).
    for (int i = 0; i < 240 && !got; ++i) {
        got = l.blocking_until(Clock::now() + 500ms);
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            EXPECT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 1);
            child = -1;
            break;
        }
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (child > 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 1);
    }
    EXPECT_EQ(got, std::nullopt);
    // One warning for them all, naming the user; the rest are counted.
    EXPECT_EQ(err,
              "WARNING: dropped a connection to perch 'bob' from a process of another user (uid "
              "65534); more from that user are counted, with at most one warning a minute\n");
}

// Another user's dropped connections: the first is told of at once, the
// others of the minute only counted, and the next warning, a minute on,
// says how many were dropped since; each user has a minute of its own.
TEST(PeerDropWarningsTest, OneWarningAMinutePerUserWithTheCountSinceTheLast) {
    PeerDropWarnings w;
    const auto t0 = std::chrono::steady_clock::now();
    const auto first = w.dropped("bob", 1001, t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first,
              "dropped a connection to perch 'bob' from a process of another user (uid 1001); "
              "more from that user are counted, with at most one warning a minute");
    for (int i = 1; i <= 5; ++i) {
        EXPECT_EQ(w.dropped("bob", 1001, t0 + std::chrono::seconds(i * 10)), std::nullopt);
    }
    EXPECT_TRUE(w.dropped("bob", 1002, t0 + 30s)) << "another user has a minute of its own";
    const auto later = w.dropped("bob", 1001, t0 + 60s);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later,
              "dropped a connection to perch 'bob' from a process of another user (uid 1001), "
              "and 5 more from that user since the last warning");
    EXPECT_EQ(w.dropped("bob", 1001, t0 + 119s), std::nullopt);
    EXPECT_EQ(*w.dropped("bob", 1001, t0 + 121s),
              "dropped a connection to perch 'bob' from a process of another user (uid 1001), "
              "and 1 more from that user since the last warning");
}

}  // namespace
}  // namespace rook::test
