// A registration left behind by a listener killed with SIGKILL, whose port
// another listener of the same user holds now (another perch's, or the same
// perch's in another home tree): a message for the registered perch is
// never written there. `send` says "Queued", the message waits in the
// perch's own spool, the stale row goes, and the listener on the port
// prints nothing of it.
//
// The first test points the row at the other listener's port directly; the
// second reproduces the fault as it happens, in a private network whose
// port range holds four ports, so that a restarted listener soon gets the
// killed one's port.

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/spool/spool.h"
#include "common/transport/listener_note.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

constexpr const char* kStaleQueued =
    "Queued for bob (no listener; another process holds its registered port)\n";

class StaleRegistration : public TempHomeTest {
  protected:
    fs::path rookery() const { return rookery_dir(); }

    // A streaming listener of `id` in the home tree `home` (this test's by
    // default), once its row names it.
    static BackgroundProcess listen_in(const fs::path& home, const std::string& id) {
        const ScopedEnv in_home("TYX_HOME", home.string());
        const fs::path rookery = rookery_dir();
        const auto before = registry_row(id, rookery);
        BackgroundProcess p = BackgroundProcess::rook({"poll", id});
        EXPECT_TRUE(wait_until([&] {
            const auto row = registry_row(id, rookery);
            return row && row->pid == p.pid() && (!before || row->address != before->address);
        })) << "listener for " << id << " did not register: " << p.stderr_text();
        return p;
    }
    BackgroundProcess listen(const std::string& id) { return listen_in(home(), id); }

    static ProcResult send_from_alice(const std::string& target, const std::string& body) {
        RunOptions opts;
        opts.stdin_text = body;
        return run_rook({"send", target, "alice"}, opts);
    }

    // The message is bob's alone: queued in his spool, his row gone.
    void expect_queued_for_bob(const ProcResult& sent, const std::string& body) {
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, kStaleQueued);
        EXPECT_EQ(registry_row("bob", rookery()), std::nullopt);
        auto rows = peek_all("bob", rookery());
        ASSERT_TRUE(rows);
        ASSERT_FALSE(rows.value().empty());
        EXPECT_EQ(rows.value().back().body, body);
        EXPECT_EQ(rows.value().back().from_id, "alice");
    }

    // The next line `listener` prints is a message sent to `id` now: it
    // printed nothing before it.
    void expect_printed_nothing_else(BackgroundProcess& listener, const std::string& id) {
        auto sent = send_from_alice(id, "for " + id);
        EXPECT_EQ(sent.out, "Delivered to " + id + "\n") << sent.err;
        EXPECT_EQ(listener.read_line(), msg_line("alice", "for " + id));
    }
};

// Bob's row names the port of a live listener that is not bob's, with a pid
// that is bob's dead listener, another perch's listener, a process that is
// no listener, or bob's listener of another home tree: each message waits
// for bob, and neither listener on those ports prints any of them.
TEST_F(StaleRegistration, ARowThatIsNotTheListenersDeliversNothingThere) {
    TempDir other_home;
    BackgroundProcess carol = listen("carol");
    BackgroundProcess other_bob = listen_in(other_home.path(), "bob");
    const RegistryRow carols = registry_row("carol", rookery()).value();
    const RegistryRow others = [&] {
        const ScopedEnv in_home("TYX_HOME", other_home.path().string());
        return registry_row("bob", rookery_dir()).value();
    }();

    const std::uint32_t dead = gone_pid();
    struct Case {
        std::string what;
        std::string address;
        std::int64_t pid;
    };
    const std::vector<Case> cases = {
        {"bob's dead pid on carol's port", carols.address, dead},
        {"carol's own pid on her port", carols.address, carols.pid},
        {"a live process that listens nowhere", carols.address, ::getpid()},
        {"bob of another home tree, his pid", others.address, others.pid},
        {"a dead pid on the other home tree's port", others.address, dead},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(restore_agent_row(RegistryRow{"bob", c.address, c.pid, "then"}, rookery()));
        expect_queued_for_bob(send_from_alice("bob", "x: " + c.what), "x: " + c.what);
    }
    EXPECT_EQ(peek_all("bob", rookery()).value().size(), cases.size());

    // The other home tree's bob, named by a note in this home tree's bob
    // (address, process, descriptor and start time all his), is not this
    // home's bob either: with no row the message waits in the spool.
    const auto others_note = [&] {
        const ScopedEnv in_home("TYX_HOME", other_home.path().string());
        return read_listener_note(rookery_dir(), "bob");
    }();
    ASSERT_TRUE(others_note);
    fs::create_directories(perch_dir("bob"));
    write_file(listener_note_path(rookery(), "bob"), format_listener_note(*others_note));
    auto by_note = send_from_alice("bob", "by the note");
    EXPECT_EQ(by_note.out, "Queued for bob (no listener)\n") << by_note.err;

    expect_printed_nothing_else(carol, "carol");
    {
        const ScopedEnv in_home("TYX_HOME", other_home.path().string());
        expect_printed_nothing_else(other_bob, "bob");
    }
    EXPECT_EQ(carol.stop(), 0);
    EXPECT_EQ(other_bob.stop(), 0);

    // Bob's own listener prints every one of them.
    BackgroundProcess bob = listen("bob");
    for (const auto& c : cases) {
        EXPECT_EQ(bob.read_line(), msg_line("alice", "x: " + c.what));
    }
    EXPECT_EQ(bob.read_line(), msg_line("alice", "by the note"));
    EXPECT_EQ(bob.stop(), 0);
}

// A process of this user that listens on bob's registered port and is no
// listener this release can identify (not this program's `poll` or `ring`;
// a listener of an older release, say): `send` says only that, and queues
// the message in bob's spool. The row stays while its own process holds
// the port (it may be bob's listener, which takes the message from the
// spool); a row whose own process is gone goes.
TEST_F(StaleRegistration, APortHeldByAProcessThisReleaseCannotIdentify) {
    const std::string queued =
        "Queued for bob (its registered port is held by a process this release cannot "
        "identify (a listener of an older release?))\n";
    struct Case {
        std::string what;
        bool row_names_the_holder;  // else a dead pid
    };
    const std::vector<Case> cases = {
        {"the row's own process holds the port", true},
        {"the row's process is gone and another holds its port", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The stand-in listens under its own name, with a listener's words.
        BackgroundProcess holder(helper_path("fake_listener"), {"poll", "bob", "silent"}, {});
        const auto line = holder.read_line();
        ASSERT_TRUE(line) << holder.stderr_text();
        const std::string address = line->substr(0, line->find(' '));
        const std::int64_t pid = c.row_names_the_holder ? holder.pid() : gone_pid();
        ASSERT_TRUE(restore_agent_row(RegistryRow{"bob", address, pid, "then"}, rookery()));

        const ProcResult sent = send_from_alice("bob", c.what);
        EXPECT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(sent.out, queued) << sent.err;
        const auto row = registry_row("bob", rookery());
        if (c.row_names_the_holder) {
            ASSERT_TRUE(row);
            EXPECT_EQ(row->pid, holder.pid());
            EXPECT_EQ(row->address, address);
        } else {
            EXPECT_EQ(row, std::nullopt);
        }
        auto rows = peek_all("bob", rookery());
        ASSERT_TRUE(rows);
        ASSERT_FALSE(rows.value().empty());
        EXPECT_EQ(rows.value().back().body, c.what);
        // Nothing was written to the holder: it read no frame.
        EXPECT_NE(holder.wait_exit(), std::optional<int>(0));
        (void)unregister_agent("bob", rookery());
    }
    EXPECT_EQ(peek_all("bob", rookery()).value().size(), cases.size());
}

// The variable that tells the inner test it runs in the private network
// that the outer test made for it.
constexpr const char* kInsideVariable = "ROOK_TEST_INSIDE_PRIVATE_NETWORK";

// Kills `victim`'s listener with SIGKILL, then starts `taker`'s listener
// (in `taker_home`) again and again until it gets the killed one's port;
// the taker is returned running.
std::optional<BackgroundProcess> take_the_port_of_a_killed_listener(BackgroundProcess victim,
                                                                    const std::string& address,
                                                                    const fs::path& taker_home,
                                                                    const std::string& taker) {
    EXPECT_EQ(::kill(victim.pid(), SIGKILL), 0);
    EXPECT_TRUE(victim.wait_exit().has_value());
    for (int attempt = 0; attempt < 400; ++attempt) {
        const ScopedEnv in_home("TYX_HOME", taker_home.string());
        BackgroundProcess p = BackgroundProcess::rook({"poll", taker});
        std::optional<RegistryRow> row;
        EXPECT_TRUE(wait_until([&] {
            row = registry_row(taker, rookery_dir());
            return row && row->pid == p.pid();
        })) << p.stderr_text();
        if (row && row->address == address) return p;
        EXPECT_EQ(p.stop(), 0);
    }
    return std::nullopt;
}

// Sets this network namespace's range of ports that the system assigns.
void set_port_range(int low, int high) {
    {
        std::ofstream range("/proc/sys/net/ipv4/ip_local_port_range");
        range << low << ' ' << high << '\n';
    }
    ASSERT_EQ(read_file("/proc/sys/net/ipv4/ip_local_port_range"),
              std::to_string(low) + '\t' + std::to_string(high) + '\n');
}

// The fault as reported, run by the outer test below inside a private
// network namespace. The listeners bind while the range holds four ports;
// the sends that follow take theirs from a wider range, so that the ports
// their closed connections keep for a while never crowd the four.
TEST_F(StaleRegistration, InsideAPrivateNetworkWithFourPorts) {
    if (std::getenv(kInsideVariable) == nullptr) {
        GTEST_SKIP() << "runs only inside the private network that "
                        "StaleRegistration.APortReusedAfterSigkillGetsNothing makes for it";
    }
    std::string why;
    ASSERT_TRUE(test::bring_loopback_up(why)) << why;

    // Bob is killed; carol's listener, restarted, gets his port.
    {
        set_port_range(40000, 40003);
        BackgroundProcess bob = listen("bob");
        const std::string address = registry_row("bob", rookery()).value().address;
        auto carol = take_the_port_of_a_killed_listener(std::move(bob), address, home(), "carol");
        ASSERT_TRUE(carol) << "no listener of carol got the port " << address;
        set_port_range(41000, 41999);
        expect_queued_for_bob(send_from_alice("bob", "x"), "x");
        expect_printed_nothing_else(*carol, "carol");
        EXPECT_EQ(carol->stop(), 0);
    }

    // Bob (who prints what waited for him first) is killed; bob's listener
    // of another home tree gets his port.
    TempDir other_home;
    {
        set_port_range(40010, 40013);
        BackgroundProcess bob = listen("bob");
        EXPECT_EQ(bob.read_line(), msg_line("alice", "x"));
        ASSERT_TRUE(wait_until([&] { return pending_count("bob", rookery()).value_or(-1) == 0; }));
        const std::string address = registry_row("bob", rookery()).value().address;
        auto other_bob =
            take_the_port_of_a_killed_listener(std::move(bob), address, other_home.path(), "bob");
        ASSERT_TRUE(other_bob) << "no listener of the other bob got the port " << address;
        set_port_range(41000, 41999);
        expect_queued_for_bob(send_from_alice("bob", "y"), "y");
        const ScopedEnv in_home("TYX_HOME", other_home.path().string());
        expect_printed_nothing_else(*other_bob, "bob");
        EXPECT_EQ(other_bob->stop(), 0);
    }

    // The message waits for bob and reaches his next listener.
    BackgroundProcess bob = listen("bob");
    EXPECT_EQ(bob.read_line(), msg_line("alice", "y"));
    EXPECT_EQ(bob.stop(), 0);
}

// Runs the test above in a private network namespace (`unshare -n`): a
// port range of its own, and no other test's listener on its ports.
TEST_F(StaleRegistration, APortReusedAfterSigkillGetsNothing) {
    const ProcResult probe = run_program("/usr/bin/unshare", {"-n", "true"});
    if (probe.exit_code != 0) {
        GTEST_SKIP() << "`unshare -n` is not permitted here (it needs root or a user namespace "
                        "with network rights): "
                     << probe.err;
    }
    run_test_in_namespaces({"-n"}, "StaleRegistration.InsideAPrivateNetworkWithFourPorts",
                           kInsideVariable);
}

}  // namespace
}  // namespace rook::test
