// A listener belongs to the home tree whose rookery it uses, whatever text
// names that directory: a trailing slash, the default home named outright
// or left to HOME or XDG_DATA_HOME, a path relative to the listener's own
// working directory (a HOME: a relative TYX_HOME is refused), a link. Callers that spell the same home another way
// deliver to it, list it ONLINE, leave it running in `doctor --fix` and end
// it with `stop`.
//
// And the other way round: bob's listener of another home tree that has
// been given a killed listener's pid and port receives nothing meant for
// this home's bob (in a private PID and network namespace, where the pid
// and the port can be handed on on purpose); a sender that cannot see the
// process holding the listener's socket (it runs in a PID namespace of its
// own) keeps the registration and says it could not check the listener.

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
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/home/paths.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/registry.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

using ListenerEnv = std::map<std::string, std::optional<std::string>>;

// A perch `id` set up in `home` by a session that has ended: ready, its
// recorded processes gone. Only a running listener makes it up.
void ended_session_perch(const fs::path& home, const std::string& id) {
    const ScopedEnv in_home("TYX_HOME", home.string());
    const std::uint32_t gone = gone_pid();
    fs::create_directories(perch_dir(id));
    write_file(info_file(id), InfoJson::create(id, "listen", gone, "sess-ended",
                                               PerchState::Listener, gone, std::nullopt)
                                  .to_json());
    write_file(ready_file(id), "");
}

// A streaming `poll id` started with `env` (and `cwd`), once the registry
// of `home` names it.
BackgroundProcess listener_in(const fs::path& home, const std::string& id, const ListenerEnv& env,
                              const std::optional<fs::path>& cwd = std::nullopt) {
    BackgroundProcess::Options opts;
    opts.env = env;
    opts.cwd = cwd;
    BackgroundProcess p = BackgroundProcess::rook({"poll", id}, opts);
    const fs::path rookery = home / "rookery";
    EXPECT_TRUE(wait_until([&] {
        const auto row = registry_row(id, rookery);
        return row && row->pid == p.pid();
    })) << "no listener of " << id << " registered in " << home << ": " << p.stderr_text();
    return p;
}

ProcResult rook_with_env(const ListenerEnv& env, const std::vector<std::string>& args,
                   const std::string& input = "") {
    RunOptions opts;
    opts.env = env;
    opts.stdin_text = input;
    return run_rook(args, opts);
}

class ListenerHome : public TempHomeTest {};

TEST_F(ListenerHome, EverySpellingOfTheHomeIsTheSameHome) {
    const fs::path base = fs::canonical(home());
    struct Case {
        std::string what;
        fs::path home;             // the home tree, as the callers name it
        ListenerEnv listener;              // the listener's environment
        std::optional<fs::path> cwd;
    };
    const ListenerEnv unset = {{"TYX_HOME", std::nullopt},
                       {"XDG_DATA_HOME", std::nullopt},
                       {"LOCALAPPDATA", std::nullopt},
                       {"USERPROFILE", std::nullopt}};
    auto with = [](ListenerEnv env, const std::string& name, const std::string& value) {
        env[name] = value;
        return env;
    };
    fs::create_directories(base / "real");
    fs::create_symlink(base / "real", base / "link");
    const std::vector<Case> cases = {
        {"TYX_HOME with a trailing slash", base / "slash", {{"TYX_HOME", (base / "slash").string() + "/"}},
         std::nullopt},
        {"TYX_HOME unset, the default under HOME",
         base / "h" / ".local" / "share" / "tyx", with(unset, "HOME", (base / "h").string()),
         std::nullopt},
        {"TYX_HOME unset, the default under XDG_DATA_HOME", base / "x" / "tyx",
         with(with(unset, "HOME", (base / "other").string()), "XDG_DATA_HOME",
              (base / "x").string()),
         std::nullopt},
        {"HOME relative to the listener's working directory",
         base / "rel" / ".local" / "share" / "tyx", with(unset, "HOME", "rel"), base},
        {"TYX_HOME through a link", base / "real", {{"TYX_HOME", (base / "link").string()}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = "dave";
        fs::create_directories(c.home);
        ended_session_perch(c.home, id);
        const ListenerEnv caller = {{"TYX_HOME", c.home.string()}};
        BackgroundProcess dave = listener_in(c.home, id, c.listener, c.cwd);

        const ProcResult sent = rook_with_env(caller, {"send", id, "alice"}, "hello dave");
        EXPECT_EQ(sent.out, "Delivered to dave\n") << sent.err;
        EXPECT_EQ(dave.read_line(), msg_line("alice", "hello dave"));

        const ProcResult listed = rook_with_env(caller, {"list"});
        EXPECT_EQ(listed.out, "ONLINE:dave\n") << listed.err;

        const ProcResult doctor = rook_with_env(caller, {"doctor", "--fix"});
        EXPECT_NE(doctor.out.find("Pass  rookery  no stale perches"), std::string::npos)
            << doctor.out;
        EXPECT_TRUE(dave.running());
        EXPECT_TRUE(fs::exists(c.home / "rookery" / id / "ready"));

        const ProcResult stopped = rook_with_env(caller, {"stop", id});
        EXPECT_EQ(stopped.out.rfind("Stopped dave: ended its listener (pid " +
                                        std::to_string(dave.pid()) + ")",
                                    0),
                  0u)
            << stopped.out << stopped.err;
        EXPECT_TRUE(dave.wait_exit().has_value());
    }
}

// The variable that tells the inner tests they run in the namespaces that
// the outer tests made for them.
constexpr const char* kInsideNamespacesVariable = "ROOK_TEST_INSIDE_PRIVATE_NAMESPACES";

// Runs one test of this file in new namespaces (`unshare` with `flags`);
// skipped where they are refused.
void run_inside(const std::vector<std::string>& flags, const std::string& test) {
    std::vector<std::string> probe = flags;
    probe.push_back("true");
    const ProcResult tried = run_program("/usr/bin/unshare", probe);
    if (tried.exit_code != 0) {
        GTEST_SKIP() << "`unshare` with private namespaces is not permitted here (it needs root "
                        "or a user namespace with those rights): "
                     << tried.err;
    }
    run_test_in_namespaces(flags, "ListenerHome." + test, kInsideNamespacesVariable);
}

// Inside a private PID and network namespace: home A's bob is killed; home
// B's bob (the same user, TYX_HOME unset in both, another HOME) is given
// his pid and his port. Nothing sent to A's bob reaches B's bob.
TEST_F(ListenerHome, InsideAnotherHomesListenerGetsAKilledOnesPidAndPort) {
    if (std::getenv(kInsideNamespacesVariable) == nullptr) {
        GTEST_SKIP() << "runs only inside the namespaces that "
                        "ListenerHome.AnotherHomesListenerOnTheSamePidAndPortGetsNothing makes";
    }
    std::string why;
    ASSERT_TRUE(test::bring_loopback_up(why)) << why;
    const fs::path base = fs::canonical(home());
    const ListenerEnv env_a = {{"TYX_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                       {"HOME", (base / "a").string()}};
    const ListenerEnv env_b = {{"TYX_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt},
                       {"HOME", (base / "b").string()}};
    const fs::path home_a = base / "a" / ".local" / "share" / "tyx";
    const fs::path home_b = base / "b" / ".local" / "share" / "tyx";
    fs::create_directories(home_a);
    fs::create_directories(home_b);

    // One port for every listener that binds now.
    test::write_proc_setting("/proc/sys/net/ipv4/ip_local_port_range", "40000 40000");
    BackgroundProcess bob_a = listener_in(home_a, "bob", env_a);
    const RegistryRow row = registry_row("bob", home_a / "rookery").value();
    const pid_t pid = bob_a.pid();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(bob_a.wait_exit().has_value());

    test::write_proc_setting("/proc/sys/kernel/ns_last_pid", std::to_string(pid - 1));
    BackgroundProcess bob_b = listener_in(home_b, "bob", env_b);
    ASSERT_EQ(bob_b.pid(), pid) << "the pid was not handed on";
    ASSERT_EQ(registry_row("bob", home_b / "rookery").value().address, row.address);
    // The senders' own ports from elsewhere.
    test::write_proc_setting("/proc/sys/net/ipv4/ip_local_port_range", "41000 41999");

    // A's stale row names B's bob (pid, port, and a home that TYX_HOME does
    // not tell apart): it is removed, and both messages wait for A's bob.
    const ProcResult first = rook_with_env(env_a, {"send", "bob", "alice"}, "one");
    EXPECT_EQ(first.out, "Queued for bob (no listener; another process holds its registered port)\n")
        << first.err;
    EXPECT_EQ(registry_row("bob", home_a / "rookery"), std::nullopt);
    const ProcResult second = rook_with_env(env_a, {"send", "bob", "alice"}, "two");
    EXPECT_EQ(second.out, "Queued for bob (no listener)\n") << second.err;
    auto waiting = peek_all("bob", home_a / "rookery");
    ASSERT_TRUE(waiting);
    ASSERT_EQ(waiting.value().size(), 2u);
    EXPECT_EQ(waiting.value()[0].body, "one");
    EXPECT_EQ(waiting.value()[1].body, "two");

    // B's bob printed nothing of them: his next line is his own message.
    const ProcResult own = rook_with_env(env_b, {"send", "bob", "carol"}, "for B's bob");
    EXPECT_EQ(own.out, "Delivered to bob\n") << own.err;
    EXPECT_EQ(bob_b.read_line(), msg_line("carol", "for B's bob"));
    EXPECT_EQ(bob_b.stop(), 0);
}

TEST_F(ListenerHome, AnotherHomesListenerOnTheSamePidAndPortGetsNothing) {
    run_inside({"--pid", "--fork", "--net", "--mount-proc"},
               "InsideAnotherHomesListenerGetsAKilledOnesPidAndPort");
}

// A sender in a PID namespace of its own sees no process that holds the
// listener's socket: the message is spooled with that said, the row stays,
// and the listener prints the message from its spool.
TEST_F(ListenerHome, ASenderThatCannotSeeTheListenerKeepsItsRegistration) {
    const ProcResult tried =
        run_program("/usr/bin/unshare", {"--pid", "--fork", "--mount-proc", "true"});
    if (tried.exit_code != 0) {
        GTEST_SKIP() << "`unshare --pid --mount-proc` is not permitted here: " << tried.err;
    }
    const fs::path rookery = rookery_dir();
    BackgroundProcess bob = listener_in(home(), "bob", {});
    const RegistryRow row = registry_row("bob", rookery).value();

    RunOptions opts;
    opts.stdin_text = "from elsewhere";
    const ProcResult sent = run_program(
        "/usr/bin/unshare",
        {"--pid", "--fork", "--mount-proc", rook_binary().string(), "send", "bob", "alice"}, opts);
    EXPECT_EQ(sent.exit_code, 0) << sent.err;
    EXPECT_EQ(sent.out,
              "Queued for bob (the listener could not be checked: no process visible here holds "
              "its port; not pushed)\n")
        << sent.err;
    const auto kept = registry_row("bob", rookery);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->address, row.address);
    EXPECT_EQ(kept->pid, row.pid);
    EXPECT_EQ(bob.read_line(), msg_line("alice", "from elsewhere"));
    EXPECT_EQ(bob.stop(), 0);
}

// Bob's own listener, but named by a row written before it started (its
// pid taken, so the row cannot be its own) and no note: nothing is pushed
// there and the row goes. The listener, which no longer finds its note,
// publishes itself again and prints the message from its spool.
TEST_F(ListenerHome, ARowWrittenBeforeItsProcessStartedIsNotItsListeners) {
    const fs::path rookery = rookery_dir();
    BackgroundProcess bob = listener_in(home(), "bob", {});
    const RegistryRow row = registry_row("bob", rookery).value();
    // The row is changed while the listener runs (its note, still in
    // place, is all it watches); then it is stopped while its note goes and
    // the message is sent, so that it cannot publish itself in between.
    ASSERT_TRUE(unregister_agent("bob", rookery));
    ASSERT_TRUE(restore_agent_row(
        RegistryRow{"bob", row.address, row.pid, "2001-02-03 04:05:06 PST"}, rookery));
    ASSERT_EQ(::kill(bob.pid(), SIGSTOP), 0);
    fs::remove(rookery / "bob" / ".listener");
    RunOptions opts;
    opts.stdin_text = "early row";
    const ProcResult sent = run_rook({"send", "bob", "alice"}, opts);
    ASSERT_EQ(::kill(bob.pid(), SIGCONT), 0);
    EXPECT_EQ(sent.out, "Queued for bob (no listener; another process holds its registered port)\n")
        << sent.err;
    EXPECT_EQ(bob.read_line(), msg_line("alice", "early row"));
    EXPECT_TRUE(wait_until([&] {
        const auto now = registry_row("bob", rookery);
        return now && now->pid == bob.pid() && fs::exists(rookery / "bob" / ".listener");
    }));
    opts.stdin_text = "then pushed";
    EXPECT_EQ(run_rook({"send", "bob", "alice"}, opts).out, "Delivered to bob\n");
    EXPECT_EQ(bob.read_line(), msg_line("alice", "then pushed"));
    EXPECT_EQ(bob.stop(), 0);
}

}  // namespace
}  // namespace rook::test
