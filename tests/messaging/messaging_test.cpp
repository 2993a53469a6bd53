// End-to-end messaging between real `rook` processes: TCP on 127.0.0.1,
// SQLite spools and the registry in a temporary home tree.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "common/home/paths.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/listener.h"
#include "common/transport/registry.h"
#include "messaging/ring.h"
#include "messaging/send.h"
#include "platform/host.h"
#include "platform/tcp.h"
#include "reminders/pulse.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using namespace std::chrono_literals;

class Messaging : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    BackgroundProcess listen(const std::vector<std::string>& args,
                             BackgroundProcess::Options opts = {}) {
        std::string id = args.at(1);
        auto before = registry_address(id, rookery());
        BackgroundProcess p = BackgroundProcess::rook(args, opts);
        EXPECT_TRUE(wait_until([&] {
            auto now = registry_address(id, rookery());
            return now && now != before;
        })) << "listener for "
            << id << " did not register: " << p.stderr_text();
        return p;
    }

    ProcResult send(const std::string& target, const std::string& from, const std::string& body,
                    std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"send", target};
        if (!from.empty()) args.push_back(from);
        args.insert(args.end(), extra.begin(), extra.end());
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook(args, opts);
    }

    int64_t waiting(const std::string& id) { return pending_count(id, rookery()).value_or(-1); }
};

TEST_F(Messaging, PushedMessageReachesTheStreamingListener) {
    BackgroundProcess bob = listen({"poll", "bob"});
    auto sent = send("bob", "alice", "hi");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Delivered to bob\n");
    EXPECT_EQ(bob.read_line(), msg_line("alice", "hi"));

    // Multi-line bodies stay one line; an anonymous message has an empty sender.
    ASSERT_EQ(send("bob", "", "line one\nline two\n").exit_code, 0);
    EXPECT_EQ(bob.read_line(), msg_line("", "line one<br>line two"));

    // A printed row is marked delivered just after its line is written.
    EXPECT_TRUE(wait_until([&] { return waiting("bob") == 0; })) << waiting("bob");
    EXPECT_FALSE(fs::exists(rookery() / "bob" / ".has-messages"));
    EXPECT_EQ(bob.stop(), 0);
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);
}

TEST_F(Messaging, WithoutListenerTheMessageWaitsForTheNextPoll) {
    auto sent = send("bob", "alice", "later");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for bob (no listener)\n");
    EXPECT_TRUE(fs::exists(rookery() / "bob" / "spool.db"));
    EXPECT_TRUE(fs::exists(rookery() / "bob" / ".has-messages"));
    EXPECT_EQ(waiting("bob"), 1);

    auto polled = run_rook({"poll", "bob", "--once"});
    EXPECT_EQ(polled.exit_code, 0) << polled.err;
    EXPECT_EQ(polled.out, msg_line("alice", "later") + "\n");
    EXPECT_EQ(waiting("bob"), 0);

    // A streaming listener drains what waited before it started.
    ASSERT_EQ(send("bob", "carol", "queued").exit_code, 0);
    BackgroundProcess bob = listen({"poll", "bob"});
    EXPECT_EQ(bob.read_line(), msg_line("carol", "queued"));
}

// A message for a name nobody has set up is queued as for any perch, with
// a warning that no such perch exists; a perch that is set up, listened to
// or not, gets none; one taken down gets a warning that it is down.
TEST_F(Messaging, AMessageForAPerchNobodySetUpIsQueuedWithAWarning) {
    const std::string warning = "WARNING: no perch 'nosuch' is set up";
    auto sent = send("nosuch", "alice", "x");
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for nosuch (no listener)\n");
    EXPECT_EQ(sent.err, warning + " in the home tree " + home().string() +
                            " (from TYX_HOME): the message waits in its spool until a listener "
                            "of 'nosuch' takes it, or the hooks of the session that sets "
                            "'nosuch' up (`rook setup nosuch`); `rook list --all` does not "
                            "show it\n");
    sent = send("nosuch", "", "y", {"--deferred"});
    EXPECT_EQ(sent.out, "Queued for nosuch (deferred)\n");
    EXPECT_TRUE(sent.err.starts_with(warning)) << sent.err;
    EXPECT_EQ(waiting("nosuch"), 2);

    ASSERT_EQ(run_rook({"setup", "nosuch"}).exit_code, 0);
    sent = send("nosuch", "alice", "z");
    EXPECT_EQ(sent.out, "Queued for nosuch (no listener)\n");
    EXPECT_EQ(sent.err, "");
    EXPECT_EQ(waiting("nosuch"), 3);

    // Taken down by `stop`, the perch is no longer one its session's hooks
    // show: the send says so, deferred or not, until it is set up again.
    ASSERT_EQ(run_rook({"stop", "nosuch"}).exit_code, 0);
    const std::string down =
        "WARNING: perch 'nosuch' is down (it was stopped): the message waits in its spool, and "
        "its session's hooks will not show it until the perch is set up again (`rook setup "
        "nosuch`) or a listener takes it (`rook poll nosuch`)\n";
    for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--deferred"}}) {
        sent = send("nosuch", "alice", "while down", extra);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_TRUE(sent.out.starts_with("Queued for nosuch (")) << sent.out;
        EXPECT_EQ(sent.err, down);
    }
    ASSERT_EQ(run_rook({"setup", "nosuch"}).exit_code, 0);
    EXPECT_EQ(send("nosuch", "alice", "up again").err, "");
    EXPECT_EQ(waiting("nosuch"), 6);

    // The word refused after "--" is the one too many.
    auto extra = run_rook({"send", "--", "abc", "al", "extra"});
    EXPECT_NE(extra.exit_code, 0);
    EXPECT_TRUE(extra.err.starts_with("error: unexpected argument 'extra' found")) << extra.err;
}

// A listener or a ring for a name nobody set up says so before it waits,
// naming the home tree it looked in; the listener goes on and takes what
// is sent to the name. The warning of a send names the default home tree
// when no TYX_HOME chose one.
TEST_F(Messaging, PollAndRingOfAPerchNobodySetUpWarnBeforeTheyWait) {
    const std::string in_home =
        " is set up in the home tree " + home().string() + " (from TYX_HOME)";
    BackgroundProcess poll = listen({"poll", "nosuch"});
    const std::string poll_warning = "WARNING: no perch 'nosuch'" + in_home;
    ASSERT_TRUE(
        wait_until([&] { return poll.stderr_text().find(poll_warning) != std::string::npos; }))
        << poll.stderr_text();
    EXPECT_TRUE(poll.running());
    EXPECT_NE(poll.stderr_text().find("`rook setup nosuch`"), std::string::npos)
        << poll.stderr_text();
    auto sent = send("nosuch", "alice", "typo or not");
    EXPECT_EQ(sent.out, "Delivered to nosuch\n");
    EXPECT_EQ(poll.read_line(), msg_line("alice", "typo or not"));
    EXPECT_EQ(poll.stop(), 0);

    // Nor does a poll that sets the perch up, or one of a perch set up.
    BackgroundProcess set_up = listen({"poll", "bob", "--setup"});
    ASSERT_EQ(run_rook({"setup", "carol"}).exit_code, 0);
    BackgroundProcess again = listen({"poll", "carol"});
    ASSERT_EQ(send("bob", "alice", "x").out, "Delivered to bob\n");
    EXPECT_EQ(set_up.read_line(), msg_line("alice", "x"));
    ASSERT_EQ(send("carol", "alice", "y").out, "Delivered to carol\n");
    EXPECT_EQ(again.read_line(), msg_line("alice", "y"));
    for (BackgroundProcess* p : {&set_up, &again}) {
        EXPECT_EQ(p->stop(), 0);
        EXPECT_EQ(p->stderr_text(), "");
    }

    // The ring's warning comes while it still waits for the reply.
    BackgroundProcess::Options piped;
    piped.stdin_text = "anyone?";
    BackgroundProcess ring = BackgroundProcess::rook({"ring", "ghost", "alice"}, piped);
    const std::string ring_warning = "WARNING: no perch 'ghost'" + in_home;
    ASSERT_TRUE(
        wait_until([&] { return ring.stderr_text().find(ring_warning) != std::string::npos; }))
        << ring.stderr_text();
    EXPECT_TRUE(ring.running());
    ring.stop();

    // A send from a shell without TYX_HOME: the default home tree, named.
    const fs::path user = home() / "user";
    fs::create_directories(user);
    RunOptions fresh_shell;
    fresh_shell.stdin_text = "hi";
    fresh_shell.env = {{"TYX_HOME", std::nullopt},     {"LOCALAPPDATA", std::nullopt},
                       {"USERPROFILE", std::nullopt},  {"XDG_DATA_HOME", std::nullopt},
                       {"HOME", user.string()}};
    const ProcResult other = run_rook({"send", "bob", "alice"}, fresh_shell);
    EXPECT_EQ(other.exit_code, 0) << other.err;
    EXPECT_EQ(other.out, "Queued for bob (no listener)\n");
    EXPECT_TRUE(other.err.starts_with("WARNING: no perch 'bob' is set up in the home tree " +
                                      (user / ".local" / "share" / "tyx").string() +
                                      " (the default under HOME; TYX_HOME is not set): "))
        << other.err;
}

// Each reason `send` gives stands inside "Queued for X (…)": none says
// "queued" again.
TEST(PushMissText, NoReasonSaysQueuedAgain) {
    using enum PushMiss;
    for (PushMiss missed : {NoListener, ConnectTimedOut, ConnectionBroke, Refused, NoAnswer,
                            TooLarge, NotUtf8, ForeignListener, OwnerUnknown, ListenerNotVisible,
                            ListenerEnded, StaleRegistration, UnidentifiedHolder}) {
        const std::string text(push_miss_text(missed));
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("queued"), std::string::npos) << text;
    }
}

TEST_F(Messaging, OnceDeliversExactlyOneMessagePerRun) {
    for (const char* body : {"one", "two", "three"}) {
        ASSERT_EQ(send("bob", "alice", body).exit_code, 0);
    }
    EXPECT_EQ(run_rook({"poll", "bob", "--once"}).out, msg_line("alice", "one") + "\n");
    EXPECT_EQ(run_rook({"poll", "bob", "--once"}).out, msg_line("alice", "two") + "\n");
    EXPECT_EQ(waiting("bob"), 1);
}

// A spooled row reaches the reader as its rendered text would arrive in a
// frame, so rows written by other programs cannot break the one-line form.
TEST_F(Messaging, SpooledRowsAreReadLikeFrames) {
    ASSERT_TRUE(spool_message("bob", "a\nb", "c", rookery()));
    ASSERT_TRUE(spool_message("bob", "", "__REPLY_TO__:x\nhi", rookery()));
    EXPECT_EQ(run_rook({"poll", "bob", "--once"}).out, msg_line("a", "b<br>c") + "\n");
    EXPECT_EQ(run_rook({"poll", "bob", "--once"}).out, msg_line("x", "hi") + "\n");
}

TEST_F(Messaging, FailedConnectionsCleanOnlyDeadRegistrations) {
    // A port nobody listens on.
    auto sock = platform::listen_loopback();
    ASSERT_TRUE(sock);
    std::string address =
        platform::format_socket_address(platform::local_address(sock.value()).value());
    sock.value().close();

    pid_t gone = fork();
    if (gone == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(gone, &status, 0);

    struct Case {
        const char* id;
        int64_t pid;
        bool row_kept;
    };
    const Case cases[] = {
        {"dead", gone, false},
        {"alive", static_cast<int64_t>(getpid()), true},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(restore_agent_row(RegistryRow{c.id, address, c.pid, "then"}, rookery()));
        auto sent = send(c.id, "alice", "knock");
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, std::string("Queued for ") + c.id + " (no listener)\n");
        EXPECT_EQ(registry_address(c.id, rookery()).has_value(), c.row_kept) << c.id;
        EXPECT_EQ(waiting(c.id), 1) << c.id;
    }
    // An address that does not parse is kept, and the message spooled.
    ASSERT_TRUE(restore_agent_row(RegistryRow{"odd", "not-an-address", gone, "then"}, rookery()));
    EXPECT_EQ(send("odd", "alice", "x").exit_code, 0);
    EXPECT_EQ(registry_address("odd", rookery()), "not-an-address");
    EXPECT_EQ(waiting("odd"), 1);
}

TEST_F(Messaging, RestartedListenerLosesNothing) {
    {
        BackgroundProcess first = listen({"poll", "bob"});
        ASSERT_EQ(send("bob", "alice", "m1").exit_code, 0);
        EXPECT_EQ(first.read_line(), msg_line("alice", "m1"));
        EXPECT_EQ(first.stop(), 0);
    }
    ASSERT_EQ(send("bob", "alice", "m2").exit_code, 0);
    BackgroundProcess second = listen({"poll", "bob"});
    EXPECT_EQ(second.read_line(), msg_line("alice", "m2"));
    ASSERT_EQ(send("bob", "alice", "m3").exit_code, 0);
    EXPECT_EQ(second.read_line(), msg_line("alice", "m3"));
}

// `doctor --fix` sets a damaged spool aside under a running listener and a
// fresh one takes its name. The listener moves to the fresh spool: a
// message queued there after the repair is printed without a restart, and
// one pushed to it is stored there, the file set aside left as it was.
TEST_F(Messaging, AListenerRunningThroughARepairUsesTheFreshSpool) {
    BackgroundProcess bob = listen({"poll", "bob"});
    const fs::path db = rookery() / "bob" / "spool.db";
    const fs::path wal = rookery() / "bob" / "spool.db-wal";
    for (int i = 1; i <= 40; ++i) {
        const std::string body = "old " + std::to_string(i) + " " + std::string(300, 'o');
        ASSERT_EQ(send("bob", "alice", body).exit_code, 0);
        ASSERT_EQ(bob.read_line(), msg_line("alice", body));
    }
    // All delivered, and in the file itself once the listener emptied its log.
    ASSERT_TRUE(wait_until([&] {
        std::error_code ec;
        return waiting("bob") == 0 && fs::file_size(wal, ec) == 0 && !ec;
    }));
    std::string bytes = read_file(db);
    const std::size_t page =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const std::size_t old_row = bytes.find("old 3 ");
    ASSERT_NE(old_row, std::string::npos);
    garble_file(db, old_row / page * page, page);

    const auto fixed = run_rook({"doctor", "--fix"});
    ASSERT_NE(fixed.out.find("spool:bob  set the damaged spool aside as "), std::string::npos)
        << fixed.out;
    fs::path aside;
    for (const auto& entry : fs::directory_iterator(rookery() / "bob")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("spool.db.damaged-") && !name.ends_with("-wal") &&
            !name.ends_with("-shm") && !name.ends_with(".read-out")) {
            aside = entry.path();
        }
    }
    ASSERT_FALSE(aside.empty());
    fs::path aside_wal = aside;
    aside_wal += "-wal";
    const auto aside_bytes = [&] {
        return read_file(aside) + (fs::exists(aside_wal) ? read_file(aside_wal) : "");
    };
    const std::string kept = aside_bytes();

    ASSERT_TRUE(spool_message("bob", "carol", "queued after the repair", rookery()));
    EXPECT_EQ(bob.read_line(), msg_line("carol", "queued after the repair"));
    const auto pushed = send("bob", "alice", "pushed after the repair");
    EXPECT_EQ(pushed.out, "Delivered to bob\n") << pushed.err;
    EXPECT_EQ(bob.read_line(), msg_line("alice", "pushed after the repair"));
    EXPECT_TRUE(wait_until([&] { return waiting("bob") == 0; })) << waiting("bob");
    EXPECT_EQ(bodies_sqlite_reads(db, wal, home() / "fresh"),
              (std::vector<std::string>{"queued after the repair", "pushed after the repair"}));
    EXPECT_TRUE(aside_bytes() == kept) << "the listener wrote into the file set aside";
    EXPECT_EQ(bob.stop(), 0);
}

// A listener empties its spool's log itself, between answers, not in the
// commit that stores a frame: the log stays bounded through a run of
// messages that never lets the listener rest, and is empty soon after the
// last one, with the listener still running, so that the hooks and senders
// that open the spool next read no log at all.
TEST_F(Messaging, TheListenersLogStaysBoundedAndIsEmptiedOnceQuiet) {
    // The sends run in this process, which writes only to a listener of
    // this program: the listener shows the test program's name.
    BackgroundProcess bob(rook_binary(), {"poll", "bob"}, {}, platform::current_exe().string());
    ASSERT_TRUE(wait_until([&] {
        return registry_pid("bob", rookery()) == static_cast<std::uint32_t>(bob.pid());
    })) << bob.stderr_text();
    const fs::path log = rookery() / "bob" / "spool.db-wal";
    auto log_bytes = [&] {
        std::error_code ec;
        const auto bytes = fs::file_size(log, ec);
        return ec ? std::uintmax_t{0} : bytes;
    };
    constexpr int kMessages = 60;  // about 300 pages stored and marked
    std::uintmax_t largest = 0;
    for (int i = 0; i < kMessages; ++i) {
        const auto outcome = send_message("bob", "alice", "m" + std::to_string(i));
        ASSERT_EQ(outcome.route, SendRoute::Pushed) << i;
        largest = std::max(largest, log_bytes());
    }
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(bob.read_line(), msg_line("alice", "m" + std::to_string(i)));
    }
    EXPECT_LE(largest, std::uintmax_t{KEPT_WAL_FRAMES + 16} * (4096 + 24) + 32);
    EXPECT_TRUE(wait_until([&] { return log_bytes() == 0; })) << log_bytes();
    EXPECT_TRUE(wait_until([&] { return waiting("bob") == 0; })) << waiting("bob");
    EXPECT_EQ(bob.stop(), 0);
}

TEST_F(Messaging, OlderListenerStoppingLeavesTheNewerRegistered) {
    BackgroundProcess older = listen({"poll", "bob"});
    BackgroundProcess newer = listen({"poll", "bob"});
    std::string newer_address = registry_address("bob", rookery()).value();
    EXPECT_EQ(older.stop(), 0);
    EXPECT_EQ(registry_address("bob", rookery()), newer_address);
    auto sent = send("bob", "alice", "to the newer one");
    EXPECT_EQ(sent.out, "Delivered to bob\n");
    EXPECT_EQ(newer.read_line(), msg_line("alice", "to the newer one"));
}

TEST_F(Messaging, ConcurrentListenersDeliverEachSpooledRowOnce) {
    constexpr int kRows = 30;
    for (int i = 0; i < kRows; ++i) {
        ASSERT_TRUE(spool_message("bob", "alice", "m" + std::to_string(i), rookery()));
    }
    // Each is stopped only once it has registered, that is once it handles
    // the stop signal.
    std::vector<BackgroundProcess> listeners;
    listeners.push_back(listen({"poll", "bob", "--timeout", "50"}));
    listeners.push_back(listen({"poll", "bob", "--timeout", "50"}));
    ASSERT_TRUE(wait_until([&] { return waiting("bob") == 0; }));
    std::vector<std::string> lines;
    for (auto& l : listeners) {
        EXPECT_EQ(l.stop(), 0);
        std::string rest = l.read_rest(5s);
        std::size_t pos = 0;
        while (pos < rest.size()) {
            auto nl = rest.find('\n', pos);
            lines.push_back(rest.substr(pos, nl - pos));
            pos = nl + 1;
        }
    }
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kRows));
    EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(),
              static_cast<std::size_t>(kRows));
}

// A body that is not UTF-8 takes the spool at once (a listener would refuse
// the frame) and, with or without a listener, arrives as the same one line
// of valid UTF-8; so does a reminder whose times hold line breaks.
TEST_F(Messaging, EveryComposedLineIsOneLineOfValidUtf8) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string raw = "ab\x9a\x9a\xC3";
    const std::string expected = msg_line("alice", "ab" + fffd + fffd + fffd);

    auto queued = send("bob", "alice", raw);
    EXPECT_EQ(queued.exit_code, 0) << queued.err;
    EXPECT_EQ(queued.out, "Queued for bob (not valid UTF-8, not pushed)\n");
    EXPECT_EQ(run_rook({"poll", "bob", "--once"}).out, expected + "\n");

    BackgroundProcess bob = listen({"poll", "bob"});
    auto sent = send("bob", "alice", raw);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out, "Queued for bob (not valid UTF-8, not pushed)\n");
    EXPECT_EQ(bob.read_line(), expected);

    ASSERT_TRUE(
        spool_message("bob", "bob", "TIMED PULSE (target=a\nb; fired=c\r\nd): x", rookery()));
    EXPECT_EQ(bob.read_line(),
              "<EVENT type=\"alarm\" target-time=\"a&#10;b\" "
              "current-time=\"c&#13;&#10;d\">x</EVENT>");
}

// `send` says why it queued a message: a registered listener that closes
// the connection without taking the frame refused it; one that never
// answers did not answer in time.
// A listener that takes the frame and closes without its answer, or never
// answers: the sender queues the message and says why. The stand-in shows
// the command line of bob's listener, so that the sender writes to it.
TEST_F(Messaging, SendSaysWhyTheMessageWasQueued) {
    struct Case {
        const char* mode;
        const char* out;
    };
    const Case cases[] = {
        {"refuse", "Queued for bob (listener refused the message)\n"},
        {"silent", "Queued for bob (listener did not answer in time)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        BackgroundProcess fake(helper_path("fake_listener"), {"poll", "bob", c.mode}, {}, "rook");
        const auto line = fake.read_line();
        ASSERT_TRUE(line) << fake.stderr_text();
        const std::string address = line->substr(0, line->find(' '));
        ASSERT_TRUE(restore_agent_row(RegistryRow{"bob", address, fake.pid(), "then"}, rookery()));
        auto r = send("bob", "alice", "knock");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(fake.wait_exit(), 0);
        ASSERT_TRUE(unregister_agent("bob", rookery()));
    }
    EXPECT_EQ(waiting("bob"), 2);
}

// A reminder due before 1970 shows its due time as a local time too.
TEST_F(Messaging, ReminderBefore1970ShowsItsLocalTime) {
    new_alarm::write_back(pulse_file("me"), {{-5, "ancient"}});
    auto r = run_rook({"poll", "me", "listen", "--live", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<EVENT type=\"alarm\" target-time=\"" +
                                  format_local_rfc3339(-5) + "\" current-time=\""))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\">ancient</EVENT>\n")) << r.out;
}

TEST_F(Messaging, PulseIntervalEndsAQuietPoll) {
    auto r = run_rook({"poll", "bob", "--pulse-interval", "1", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "PULSE_TRIGGER\n");
    EXPECT_EQ(registry_address("bob", rookery()), std::nullopt);
}

TEST_F(Messaging, LongMessagesAreChunkedExceptForAPsyche) {
    std::string body;
    while (body.size() < 2000) {
        body += "0123456789 ";
    }
    body.resize(2000);
    ASSERT_EQ(send("bob", "alice", body).exit_code, 0);
    ASSERT_EQ(send("bob-psyche", "alice", body).exit_code, 0);

    auto plain = run_rook({"poll", "bob", "--once"});
    EXPECT_EQ(plain.exit_code, 0);
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos < plain.out.size()) {
        auto nl = plain.out.find('\n', pos);
        parts.push_back(plain.out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    ASSERT_GE(parts.size(), 5u);
    std::string joined;
    for (const auto& p : parts) {
        EXPECT_LE(p.size(), 400u);
        EXPECT_TRUE(p.starts_with("<EVENT-PART seq=")) << p;
        auto gt = p.find('>');
        joined += p.substr(gt + 1, p.size() - gt - 1 - std::string("</EVENT-PART>").size());
    }
    EXPECT_EQ(joined, body);
    EXPECT_NE(parts[0].find("type=\"msg\" from=\"alice\">"), std::string::npos);

    // A Psyche's poll serves a perch that is up: one that finds no ready
    // file ends at once, printing at most what it had already begun to.
    write_file(ready_file("bob-psyche"), "");
    auto psyche = run_rook({"poll", "bob-psyche", "listen", "--psyche", "--once"});
    EXPECT_EQ(psyche.out, msg_line("alice", body) + "\n");
}

TEST_F(Messaging, SelfListenerFiresRemindersAndAnnouncesDrops) {
    fs::path project = home() / "project";
    write_file(project / ".claude" / "me-commune.md", "notes");
    int64_t now = rook::now_secs();
    new_alarm::write_back(pulse_file("me"),
                          {{now - 30, "overdue"}, {now + 1, "soon"}, {now + 9999, "later"}});

    BackgroundProcess::Options opts;
    opts.cwd = project;
    BackgroundProcess me = listen({"poll", "me", "listen", "--live"}, opts);
    for (const char* message : {"overdue", "soon"}) {
        auto line = me.read_line();
        ASSERT_TRUE(line) << me.stderr_text();
        EXPECT_TRUE(line->starts_with("<EVENT type=\"alarm\" target-time=\"")) << *line;
        EXPECT_TRUE(line->ends_with(std::string("\">") + message + "</EVENT>")) << *line;
    }
    auto left = new_alarm::load_with_mtime(pulse_file("me")).first;
    EXPECT_EQ(left, (std::vector<new_alarm::PulseEntry>{{now + 9999, "later"}}));

    ASSERT_TRUE(wait_until([&] { return waiting("me-psyche") == 1; }));
    auto rows = peek_all("me-psyche", rookery()).value();
    EXPECT_EQ(rows[0].from_id, "me");
    EXPECT_TRUE(rows[0].body.starts_with("<EVENT type=\"file_drop\" kind=\"commune\" path=\""));
    EXPECT_TRUE(rows[0].body.ends_with("/.claude/me-commune.md\" from=\"me\"></EVENT>"));
}

TEST_F(Messaging, SetupRegistersThePerch) {
    auto r = run_rook({"setup", "bob"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(ready_file("bob")));
    auto info = InfoJson::from_json(read_file(info_file("bob")));
    ASSERT_TRUE(info);
    EXPECT_EQ(info.value().rook_id, "bob");
    EXPECT_EQ(info.value().mode, "listen");
    EXPECT_EQ(info.value().state, PerchState::Listener);
    EXPECT_FALSE(info.value().session_id.empty());

    // poll --setup records its own process, which marks the record busy when
    // it stops listening; the soft stop (no ready file) ends the listener.
    BackgroundProcess carol = listen({"poll", "carol", "--setup", "--live", "--session-id", "S-1"});
    auto live = InfoJson::from_json(read_file(info_file("carol"))).value();
    EXPECT_EQ(live.pid, PidValue::Number(static_cast<uint32_t>(carol.pid())));
    EXPECT_EQ(live.state, PerchState::Live);
    EXPECT_EQ(live.session_id, "S-1");
    EXPECT_TRUE(live.cwd.has_value());
    fs::remove(ready_file("carol"));
    EXPECT_EQ(carol.wait_exit(), 0);
    EXPECT_EQ(InfoJson::from_json(read_file(info_file("carol"))).value().pid,
              PidValue::Text("BUSY"));
}

TEST_F(Messaging, RefusalsAreClearAndNonZero) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string stdin_text;
        std::string error;
    };
    const Case cases[] = {
        {"bad target", {"send", "../x", "alice"}, "hi", "invalid perch id '../x'"},
        {"bad sender", {"send", "bob", "a/b"}, "hi", "invalid perch id 'a/b'"},
        {"empty message", {"send", "bob", "alice"}, "", "no message"},
        {"reply-to elsewhere", {"send", "bob", "alice", "--reply-to", "carol"}, "hi", "--reply-to"},
        {"bad poll id", {"poll", "a b"}, "", "invalid agent_id 'a b'"},
        {"bad setup id", {"setup", ".."}, "", "invalid perch id '..'"},
        {"ring yourself", {"ring", "bob", "bob"}, "hi", "cannot ring itself"},
    };
    for (const auto& c : cases) {
        RunOptions opts;
        opts.stdin_text = c.stdin_text;
        auto r = run_rook(c.args, opts);
        EXPECT_NE(r.exit_code, 0) << c.name;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << r.err;
    }
    EXPECT_FALSE(fs::exists(home() / "x"));
    EXPECT_FALSE(fs::exists(rookery() / "bob"));

    // Neither pushed nor spooled: the perch directory is a plain file.
    write_file(rookery() / "dave", "in the way");
    auto lost = send("dave", "alice", "hi");
    EXPECT_EQ(lost.exit_code, 1);
    EXPECT_NE(lost.err.find("was not delivered"), std::string::npos) << lost.err;
}

TEST_F(Messaging, OversizedBodiesGoToTheSpoolInsteadOfTheWire) {
    auto bob = Listener::bind("bob", 500ms);
    ASSERT_TRUE(bob);
    // With its line feed the frame would be one byte over the limit.
    std::string body(16777216, 'x');
    EXPECT_EQ(send_message("bob", "", body).route, SendRoute::Spooled);
    // Nothing was put on the wire for the listener to refuse.
    EXPECT_EQ(bob.value().blocking_until(platform::Clock::now()), std::nullopt);
    auto rows = peek_all("bob", rookery());
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows.value().size(), 1u);
    EXPECT_EQ(rows.value()[0].body.size(), body.size());
}

TEST_F(Messaging, InternalSendersWarnInsteadOfFailing) {
    write_file(rookery() / "dave", "in the way");
    testing::internal::CaptureStderr();
    deliver_body_anonymous("dave", "hello");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("WARNING: message to 'dave' was lost")) << err;
}

TEST_F(Messaging, DeferredMessagesWaitForTheHooks) {
    auto r = send("bob", "alice", "when convenient", {"--deferred"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Queued for bob (deferred)\n");
    EXPECT_EQ(pending_count_non_deferred("bob", rookery()).value(), 0);
    auto polled = run_rook({"poll", "bob", "--once", "--pulse-interval", "1"});
    EXPECT_EQ(polled.out, "PULSE_TRIGGER\n");
    EXPECT_EQ(drain_all("bob", rookery()).value(),
              std::vector<std::string>{"__REPLY_TO__:alice\nwhen convenient"});
}

TEST_F(Messaging, RingWaitsForTheReply) {
    BackgroundProcess bob = listen({"poll", "bob"});
    BackgroundProcess::Options opts;
    opts.stdin_text = "ping";
    BackgroundProcess ring = BackgroundProcess::rook({"ring", "bob", "alice"}, opts);
    EXPECT_EQ(bob.read_line(), msg_line("alice", "ping"));
    // A message from someone else meanwhile is not the reply; it stays for alice.
    ASSERT_EQ(send("alice", "carol", "unrelated").exit_code, 0);
    ASSERT_EQ(send("alice", "bob", "pong").exit_code, 0);
    EXPECT_EQ(ring.read_line(), msg_line("bob", "pong"));
    EXPECT_EQ(ring.wait_exit(), 0);
    auto rows = peek_all("alice", rookery()).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "unrelated");
}

TEST_F(Messaging, RingGivesUpAfterItsWaitAndRestoresTheCallersListener) {
    BackgroundProcess alice = listen({"poll", "alice"});
    std::string alice_address = registry_address("alice", rookery()).value();
    std::FILE* out = std::tmpfile();
    testing::internal::CaptureStderr();
    int code = ring_and_wait("bob", "alice", "anyone?", 1s, out);
    std::string err = testing::internal::GetCapturedStderr();
    std::fclose(out);
    EXPECT_EQ(code, 1);
    EXPECT_NE(err.find("no reply from 'bob'"), std::string::npos) << err;
    EXPECT_EQ(waiting("bob"), 1);
    EXPECT_EQ(registry_address("alice", rookery()), alice_address);
    ASSERT_EQ(send("alice", "bob", "late reply").exit_code, 0);
    EXPECT_EQ(alice.read_line(), msg_line("bob", "late reply"));
}

// The psyche wrapper runs its inner poll with exactly these arguments.
std::vector<std::string> wrapper_args(const std::string& psyche_id) {
    return {"poll", psyche_id, "listen", "--psyche", "--pulse-interval", "1", "--once"};
}

TEST_F(Messaging, WrapperProtocolDeliversOneWholeMessage) {
    const std::string envelope =
        "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>";
    ASSERT_EQ(run_rook({"setup", "me-psyche", "psyche"}).exit_code, 0);
    ASSERT_TRUE(spool_message("me-psyche", "", envelope, rookery()));
    ASSERT_TRUE(spool_message("me-psyche", "me", std::string(1000, 'x'), rookery()));
    RunOptions opts;
    opts.env["ROOK_UNDER_WRAPPER"] = "1";
    auto first = run_rook(wrapper_args("me-psyche"), opts);
    EXPECT_EQ(first.exit_code, 0) << first.err;
    EXPECT_EQ(first.out, envelope + "\n");
    auto second = run_rook(wrapper_args("me-psyche"), opts);
    EXPECT_EQ(second.out, msg_line("me", std::string(1000, 'x')) + "\n");
    auto quiet = run_rook(wrapper_args("me-psyche"), opts);
    EXPECT_EQ(quiet.out, "PULSE_TRIGGER\n");
}

TEST_F(Messaging, PsychePollEndsWhenItsReadyFileWentBeforeItStarted) {
    // The wrapper saw the ready file, then a stop removed it before the
    // poll started: the poll ends without waiting out its period and
    // without a PULSE_TRIGGER, so no pulse runs after the stop.
    ASSERT_EQ(run_rook({"setup", "me-psyche", "psyche"}).exit_code, 0);
    fs::remove(ready_file("me-psyche"));
    BackgroundProcess poll = BackgroundProcess::rook(
        {"poll", "me-psyche", "listen", "--psyche", "--pulse-interval", "3600", "--once"});
    EXPECT_EQ(poll.wait_exit(), 0);
    EXPECT_EQ(poll.read_rest(), "");
    EXPECT_FALSE(registry_address("me-psyche", rookery()));
}

TEST_F(Messaging, WrapperProtocolDefersAPendingHandoff) {
    // Two installed versions of the program; the manifest names the newer.
    fs::path plugin = home() / "cache" / "tyx";
    fs::path old_exe = plugin / "1.0.0" / "rook";
    fs::path new_exe = plugin / "1.0.1" / "rook";
    fs::create_directories(old_exe.parent_path());
    fs::create_directories(new_exe.parent_path());
    fs::copy_file(rook_binary(), old_exe);
    fs::copy_file(rook_binary(), new_exe);
    fs::path config = home() / "claude-config";
    write_file(config / "plugins" / "installed_plugins.json",
               R"({"version": 2, "plugins": {"tyx@vantrel": [{"installPath": ")" +
                   new_exe.parent_path().string() + R"(", "version": "1.0.1"}]}})");
    ASSERT_EQ(run_rook({"setup", "me-psyche", "psyche"}).exit_code, 0);
    ASSERT_TRUE(spool_message("me-psyche", "me", "waiting", rookery()));

    RunOptions opts;
    opts.env["CLAUDE_CONFIG_DIR"] = config.string();
    opts.env["ROOK_UNDER_WRAPPER"] = "1";
    auto deferred = run_program(old_exe, wrapper_args("me-psyche"), opts);
    EXPECT_EQ(deferred.exit_code, 2);
    EXPECT_EQ(deferred.out, "");
    EXPECT_NE(deferred.err.find("HANDOFF_DEFER:me-psyche"), std::string::npos) << deferred.err;
    EXPECT_TRUE(fs::exists(ready_file("me-psyche")));
    EXPECT_EQ(waiting("me-psyche"), 1);

    // Outside the wrapper a one-shot poll just delivers.
    opts.env["ROOK_UNDER_WRAPPER"] = std::nullopt;
    auto plain = run_program(old_exe, wrapper_args("me-psyche"), opts);
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, msg_line("me", "waiting") + "\n");
}

}  // namespace
}  // namespace rook::test
