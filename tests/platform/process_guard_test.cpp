#include "platform/process_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/host.h"
#include "platform/proc_file.h"
#include "platform/process_group.h"
#include "support/msg_support.h"
#include "support/test_env.h"

namespace rook::platform {
namespace {

using Args = std::vector<std::string>;

TEST(ProcessGuardPatterns, FirstPositionalAfterTheCommand) {
    const ArgsMatch poll_alpha =
        command_with_first_positional("poll", "alpha", {"--timeout", "--session-id"});
    const std::pair<Args, bool> cases[] = {
        {{"poll", "alpha"}, true},
        {{"poll", "alpha", "listen", "--live"}, true},
        {{"poll", "--live", "alpha"}, true},
        {{"poll", "--timeout", "900", "alpha"}, true},
        {{"poll", "--timeout=900", "alpha"}, true},
        {{"poll", "--", "alpha"}, true},
        // The value of an option is no positional argument.
        {{"poll", "--session-id", "alpha", "beta"}, false},
        {{"poll", "beta", "alpha"}, false},
        {{"poll", "alphabet"}, false},
        {{"send", "alpha"}, false},
        {{"poll"}, false},
        {{}, false},
    };
    for (const auto& [args, expected] : cases) {
        std::string shown;
        for (const auto& a : args) shown += a + " ";
        EXPECT_EQ(poll_alpha(args), expected) << shown;
    }
}

TEST(ProcessGuardPatterns, PositionalArgumentsSkipOptions) {
    const Args value_options = {"--timeout"};
    struct Case {
        Args args;
        std::size_t position;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {{"ring", "alpha", "beta"}, 2, "beta"},
        {{"ring", "--live", "alpha", "-x", "beta"}, 2, "beta"},
        {{"ring", "--timeout", "9", "alpha", "beta"}, 1, "alpha"},
        // "--timeout=9" carries its value: the next word is positional.
        {{"ring", "--timeout=9", "alpha"}, 1, "alpha"},
        // After "--" a dash word is positional, and so is a second "--".
        {{"ring", "--", "-alpha", "--"}, 2, "--"},
        // A lone "-" is no option.
        {{"ring", "-", "alpha"}, 1, "-"},
        // The command word is never counted.
        {{"alpha"}, 1, std::nullopt},
        {{"ring", "alpha"}, 2, std::nullopt},
        {{"ring", "alpha"}, 0, std::nullopt},
        {{"ring", "--timeout"}, 1, std::nullopt},
        {{}, 1, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(positional_argument(c.args, c.position, value_options), c.expected)
            << shown << "#" << c.position;
    }
}

TEST(ProcessGuardPatterns, CommandWithTheValueAmongItsArguments) {
    const ArgsMatch spine = command_with_arg("_spine-wrapper", "alpha");
    EXPECT_TRUE(spine(Args{"_spine-wrapper", "alpha", "alpha-touch"}));
    EXPECT_TRUE(spine(Args{"_spine-wrapper", "s1", "alpha"}));
    EXPECT_FALSE(spine(Args{"_spine-wrapper", "alpha-spine", "alpha-touch"}));
    EXPECT_FALSE(spine(Args{"_touch-wrapper", "alpha", "t"}));
    // The command word itself is not a value.
    EXPECT_FALSE(command_with_arg("alpha", "alpha")(Args{"alpha"}));
}

TEST(ProcessGuard, ReadsTheWholeCommandLine) {
    auto argv = process_argv(static_cast<std::uint64_t>(::getpid()));
    ASSERT_TRUE(argv);
    ASSERT_FALSE(argv->empty());
    EXPECT_EQ(std::filesystem::path((*argv)[0]).filename(), "rook_tests");
    EXPECT_FALSE(process_argv(0));
    EXPECT_FALSE(process_argv(4294967295u));
}

ArgsMatch marked(const std::string& marker) {
    return [marker](const Args& args) { return !args.empty() && args.back() == marker; };
}

// A process of this user that shows this program's file name (here the test
// binary's, "rook_tests") as its first argument and carries `marker` as its
// last: a shell that runs `prelude` and then waits for good.
struct Impostor {
    test::TempDir dir;
    std::optional<test::BackgroundProcess> relay;
    std::uint32_t pid = 0;
    std::string marker;

    // The marker carries this test process's id, so runs side by side never
    // find each other's shells.
    Impostor(const std::string& prelude, const std::string& name)
        : marker(name + "-" + std::to_string(::getpid())) {
        const std::string own = current_exe().filename().string();
        // The flag file says the prelude has run.
        const std::string flag = (dir.path() / "started").string();
        const std::string script = prelude + " : > '" + flag + "'; while :; do sleep 0.05; done";
        relay.emplace(test::helper_path("rook_relay"),
                      std::vector<std::string>{"--argv0", own, "/bin/sh", "-c", script, marker},
                      test::BackgroundProcess::Options{});
        std::vector<std::uint32_t> found;
        EXPECT_TRUE(test::wait_until([&] {
            if (!std::filesystem::exists(flag)) return false;
            found = find_this_program(marked(marker));
            return !found.empty();
        }));
        if (!found.empty()) pid = found.front();
    }
    Impostor(const Impostor&) = delete;
    Impostor& operator=(const Impostor&) = delete;
    // The shell outlives its relay; it is ended here when a test left it.
    ~Impostor() {
        if (pid != 0) (void)end_this_program(pid, marked(marker), std::chrono::milliseconds(0));
    }
};

TEST(ProcessGuard, RefusesWhatIsNotThisProgramWithTheExpectedArguments) {
    const auto own = static_cast<std::uint64_t>(::getpid());
    const ArgsMatch anything = [](const Args&) { return true; };
    // This process and its parent are never accepted, whatever the pattern.
    EXPECT_FALSE(runs_this_program(own, anything));
    EXPECT_FALSE(runs_this_program(static_cast<std::uint64_t>(::getppid()), anything));
    EXPECT_EQ(end_this_program(own, anything), EndResult::NotOurs);
    EXPECT_EQ(end_this_program(0, anything), EndResult::NotOurs);
    EXPECT_EQ(end_this_program(4294967295u, anything), EndResult::NotOurs);

    // Another program (its file name is not this program's): refused and
    // left running.
    test::BackgroundProcess other("/bin/sh", {"-c", "exec sleep 60"}, {});
    // Until it has replaced itself, the forked child is still a copy of
    // this program.
    ASSERT_TRUE(test::wait_until([&] {
        auto argv = process_argv(static_cast<std::uint64_t>(other.pid()));
        return argv && (*argv)[0] == "sleep";
    }));
    EXPECT_FALSE(runs_this_program(static_cast<std::uint64_t>(other.pid()), anything));
    EXPECT_EQ(end_this_program(static_cast<std::uint64_t>(other.pid()), anything),
              EndResult::NotOurs);
    EXPECT_TRUE(other.running());

    // This program, but with other arguments than the caller expects.
    Impostor p("", "m-args");
    ASSERT_NE(p.pid, 0u);
    EXPECT_TRUE(runs_this_program(p.pid, marked(p.marker)));
    EXPECT_EQ(end_this_program(p.pid, marked("something-else")), EndResult::NotOurs);
    EXPECT_TRUE(runs_this_program(p.pid, marked(p.marker)));
}

TEST(ProcessGuard, EndsWithSigtermAndEscalatesToSigkill) {
    Impostor polite("", "m-polite");
    ASSERT_NE(polite.pid, 0u);
    EXPECT_EQ(end_this_program(polite.pid, marked(polite.marker)), EndResult::Ended);
    EXPECT_TRUE(polite.relay->wait_exit());

    Impostor stubborn("trap '' TERM;", "m-stubborn");
    ASSERT_NE(stubborn.pid, 0u);
    EXPECT_EQ(
        end_this_program(stubborn.pid, marked(stubborn.marker), std::chrono::milliseconds(200)),
        EndResult::Killed);
    EXPECT_TRUE(stubborn.relay->wait_exit());
    EXPECT_TRUE(find_this_program(marked(stubborn.marker)).empty());
}

// A group recorded at its start is ended only while its leader is still
// the process recorded (same start time), never this process's own group.
TEST(ProcessGuard, EndsARecordedGroupOnlyWhileItIsStillTheOneRecorded) {
    GroupSpawnSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "sleep 60 & echo $!; wait"};
    spec.capture_stderr = false;
    auto started = spawn_in_own_group(spec);
    ASSERT_TRUE(started);
    GroupChild child = started.value();
    std::string line;
    char c = 0;
    while (::read(child.stdout_fd, &c, 1) == 1 && c != '\n') line += c;
    const auto member = static_cast<pid_t>(std::stol(line));
    auto running = [](pid_t pid) {
        auto stat = read_proc_stat(std::to_string(pid));
        return stat && stat->state != 'Z';
    };

    const auto recorded = record_group_of(static_cast<std::uint64_t>(child.pid));
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->pgid, child.pid);
    EXPECT_FALSE(record_group_of(static_cast<std::uint64_t>(member)));  // leads no group

    RecordedGroup reused = *recorded;
    reused.leader_start_ticks += 1;  // the pid now names another process
    EXPECT_EQ(end_recorded_group(reused), EndResult::NotOurs);
    EXPECT_EQ(end_recorded_group({::getpgid(0), recorded->leader_start_ticks}), EndResult::NotOurs);
    EXPECT_EQ(end_recorded_group({1, 0}), EndResult::NotOurs);
    EXPECT_TRUE(running(child.pid));
    EXPECT_TRUE(running(member));

    const EndResult ended = end_recorded_group(*recorded, std::chrono::milliseconds(500));
    EXPECT_TRUE(ended == EndResult::Ended || ended == EndResult::Killed);
    EXPECT_FALSE(running(member));
    close_fd(child.stdout_fd);
    ASSERT_TRUE(reap_child(child.pid));
}

// Processes found by the file they run, whatever their name: a copy of the
// shell is found by its copy's identity, not by the original's; SIGTERM
// goes only to the process found (same start time), never to this process.
TEST(ProcessGuard, FindsProcessesByTheFileTheyRunAndSignalsOnlyThoseFound) {
    test::TempDir dir;
    const std::string copy = (dir.path() / "copied-sh").string();
    std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), copy);
    const auto identity = path_identity(copy);
    ASSERT_TRUE(identity);
    // Each waits on a FIFO that nobody writes to, starting no other program
    // (a forked child would run the same file until it runs another).
    const std::string fifo = (dir.path() / "never").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string wait = "exec 3<>\"$1\"; echo up; read x <&3";
    test::BackgroundProcess child(copy, {"-c", wait, "sh", fifo}, {});
    ASSERT_EQ(child.read_line(), "up");
    test::BackgroundProcess original("/bin/sh", {"-c", wait, "sh", fifo}, {});
    ASSERT_EQ(original.read_line(), "up");

    auto running_file = [](const PathIdentity& file) {
        return [file](const std::string&, const PathIdentity& exe) { return exe == file; };
    };
    const auto found = find_processes_by_exe(running_file(*identity));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].pid, static_cast<std::uint32_t>(child.pid()));
    EXPECT_EQ(found[0].exe_path, std::filesystem::canonical(copy).string());
    EXPECT_EQ(found[0].argv.at(1), "-c");
    EXPECT_TRUE(still_that_process(found[0]));
    // This process's own executable: this process is never found.
    const auto own = path_identity("/proc/self/exe");
    ASSERT_TRUE(own);
    for (const ExeProcess& p : find_processes_by_exe(running_file(*own))) {
        EXPECT_NE(p.pid, static_cast<std::uint32_t>(::getpid()));
    }

    // A record of that pid with another start time names another process.
    ExeProcess other = found[0];
    other.start_ticks += 1;
    EXPECT_FALSE(still_that_process(other));
    EXPECT_EQ(terminate_if_still(other), TermResult::Gone);
    EXPECT_TRUE(child.running());

    // Deleted, the file still names the processes that run it.
    std::filesystem::remove(copy);
    EXPECT_TRUE(still_that_process(found[0]));
    EXPECT_EQ(terminate_if_still(found[0]), TermResult::Sent);
    EXPECT_TRUE(child.wait_exit().has_value());
    EXPECT_FALSE(still_that_process(found[0]));
    EXPECT_EQ(terminate_if_still(found[0]), TermResult::Gone);
    EXPECT_TRUE(original.running());
}

// A process started from `program` that waits on the FIFO `fifo` (nobody
// writes to it) and starts no other program, with `marker` as its last
// argument; running once it has said so.
test::BackgroundProcess waiting_shell(const std::string& program, const std::string& fifo,
                                      const std::string& marker = "waits") {
    test::BackgroundProcess p(
        program, {"-c", "exec 3<>\"$1\"; echo up; read x <&3", "sh", fifo, marker}, {});
    EXPECT_EQ(p.read_line(), "up");
    return p;
}

// The path a process was started from, as /proc/<pid>/exe reads, loses the
// " (deleted)" the system adds once the file is gone, and only that: a
// file whose own name ends so keeps it while it is there.
TEST(ProcessGuard, StartedFromIsThePathWithoutTheSystemsDeletedMark) {
    test::TempDir dir;
    const std::string fifo = (dir.path() / "never").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string name;
        bool deleted;
    };
    const std::vector<Case> cases = {
        {"copied-sh", false},
        {"copied-sh", true},
        {"named (deleted)", false},
        {"named (deleted)", true},
    };
    const std::string base = std::filesystem::canonical(dir.path()).string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.deleted ? ", deleted" : ""));
        const std::string program = base + "/" + c.name;
        std::filesystem::copy_file(std::filesystem::canonical("/bin/sh"), program);
        test::BackgroundProcess shell = waiting_shell(program, fifo);
        if (c.deleted) std::filesystem::remove(program);
        const auto pid = static_cast<std::uint32_t>(shell.pid());
        EXPECT_EQ(started_from(pid), program);
        const auto found = find_processes_by_exe(
            [&](const std::string& path, const PathIdentity&) { return path == program; });
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].pid, pid);
        EXPECT_EQ(found[0].exe_path, program);
        (void)shell.stop();
        std::filesystem::remove(program);
    }
    EXPECT_FALSE(started_from(0));
    EXPECT_FALSE(started_from(test::gone_pid()));
}

// A process known by what its arguments say is found and ended whatever its
// program's file name, only while it is still the process found (the same
// start time and arguments), and never this process or its parent.
TEST(ProcessGuard, FindsAndEndsAProcessByItsArgumentsWhateverItsName) {
    test::TempDir dir;
    const std::string fifo = (dir.path() / "never").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string marker = "m-found-" + std::to_string(::getpid());
    test::BackgroundProcess shell = waiting_shell("/bin/sh", fifo, marker);
    const auto pid = static_cast<std::uint32_t>(shell.pid());
    EXPECT_FALSE(runs_this_program(pid, marked(marker)));

    const auto found = process_with_args(pid, marked(marker));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->pid, pid);
    EXPECT_EQ(found->start_ticks, read_proc_stat(std::to_string(pid))->start_ticks);
    EXPECT_EQ(find_processes_with_args(marked(marker)), std::vector<FoundProcess>{*found});
    EXPECT_FALSE(process_with_args(pid, marked("something-else")));
    const ArgsMatch anything = [](const Args&) { return true; };
    EXPECT_FALSE(process_with_args(static_cast<std::uint64_t>(::getpid()), anything));
    EXPECT_FALSE(process_with_args(static_cast<std::uint64_t>(::getppid()), anything));
    EXPECT_FALSE(process_with_args(0, anything));

    FoundProcess reused = *found;
    reused.start_ticks += 1;  // the pid now names another process
    EXPECT_EQ(end_found_group(reused, marked(marker)), EndResult::NotOurs);
    EXPECT_EQ(end_found_group(*found, marked("something-else")), EndResult::NotOurs);
    const FoundProcess own{static_cast<std::uint32_t>(::getpid()),
                           read_proc_stat(std::to_string(::getpid()))->start_ticks};
    EXPECT_EQ(end_found_group(own, anything), EndResult::NotOurs);
    EXPECT_TRUE(shell.running());

    EXPECT_EQ(end_found_group(*found, marked(marker)), EndResult::Ended);
    EXPECT_TRUE(shell.wait_exit().has_value());
    EXPECT_EQ(end_found_group(*found, marked(marker)), EndResult::NotOurs);
}

}  // namespace
}  // namespace rook::platform
