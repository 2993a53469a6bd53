#include "common/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <sstream>
#include <thread>
#include <vector>

#include "common/records/types.h"
#include "platform/pid.h"
#include "platform/process_tree.h"
#include "support/msg_support.h"
#include "support/test_env.h"

extern char** environ;

namespace rook {
namespace {

namespace fs = std::filesystem;
using test::helper_path;

// A chain of processes started without waiting: `argv` runs with a pipe on
// its standard input and output. The last link (rook_spawn_probe hold)
// prints "pid ppid" and stays until its standard input ends, which happens
// when this object goes away.
class LiveChain {
  public:
    explicit LiveChain(const std::vector<std::string>& argv) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        int rc = posix_spawn(&top_, args[0], &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn");
        std::string line = read_line();
        std::istringstream(line) >> probe_ >> probe_parent_;
    }
    ~LiveChain() {
        close(stdin_);
        close(stdout_);
        int status = 0;
        waitpid(top_, &status, 0);
    }
    LiveChain(const LiveChain&) = delete;
    LiveChain& operator=(const LiveChain&) = delete;

    std::uint32_t top() const { return static_cast<std::uint32_t>(top_); }
    std::uint32_t probe() const { return probe_; }
    std::uint32_t probe_parent() const { return probe_parent_; }

  private:
    std::string read_line() {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, 1000) <= 0) continue;
            char c;
            ssize_t n = read(stdout_, &c, 1);
            if (n <= 0) break;
            if (c == '\n') return line;
            line += c;
        }
        throw std::runtime_error("the chain never reported its pid");
    }

    pid_t top_ = -1;
    int stdin_ = -1, stdout_ = -1;
    std::uint32_t probe_ = 0, probe_parent_ = 0;
};

std::vector<std::string> with_relays(std::vector<std::string> head, int relays) {
    for (int i = 0; i < relays; ++i) head.push_back(helper_path("rook_relay").string());
    head.push_back(helper_path("rook_spawn_probe").string());
    head.push_back("hold");
    return head;
}

std::uint32_t parent_of(std::uint32_t pid) {
    auto e = platform::read_proc_entry(pid);
    return e ? e->ppid : 0;
}

TEST(AncestorWalk, DirectParentNamedClaude) {
    LiveChain chain(with_relays({helper_path("claude").string()}, 0));
    EXPECT_EQ(chain.probe_parent(), chain.top());
    EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.top());
}

TEST(AncestorWalk, ClaudeThreeLevelsUp) {
    LiveChain chain(with_relays({helper_path("claude").string()}, 2));
    EXPECT_NE(chain.probe_parent(), chain.top());
    EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.top());
}

TEST(AncestorWalk, TenthAncestorCountsEleventhDoesNot) {
    {
        LiveChain chain(with_relays({helper_path("claude").string()}, 9));
        EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.top());
    }
    {
        LiveChain chain(with_relays({helper_path("claude").string()}, 10));
        EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.probe_parent());
    }
}

TEST(AncestorWalk, NameMatchesInAnyCaseButOnlyAtTheStart) {
    test::TempDir dir;
    fs::copy_file(helper_path("claude"), dir.path() / "Claude.exe");
    fs::copy_file(helper_path("claude"), dir.path() / "xclaude");
    {
        LiveChain chain(with_relays({(dir.path() / "Claude.exe").string()}, 1));
        EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.top());
    }
    {
        // Ten links of our own above the probe, so nothing outside the
        // chain is ever looked at: no match, the direct parent.
        LiveChain chain(with_relays({(dir.path() / "xclaude").string()}, 9));
        EXPECT_EQ(platform::find_host_ancestor(chain.probe()), chain.probe_parent());
    }
}

TEST(AncestorWalk, FirstArgumentNamedClaude) {
    // relay -> (relay started as "claude") -> relay -> probe: the host is the
    // probe's grandparent, which only its first argument names.
    LiveChain chain(with_relays({helper_path("rook_relay").string(), "--argv0", "claude",
                                 helper_path("rook_relay").string()},
                                1));
    std::uint32_t grandparent = parent_of(chain.probe_parent());
    auto entry = platform::read_proc_entry(grandparent);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->comm, "rook_relay");
    EXPECT_EQ(entry->argv0_base, "claude");
    EXPECT_EQ(platform::find_host_ancestor(chain.probe()), grandparent);
}

TEST(AncestorWalk, CurrentProcess) {
    auto found = get_parent_pid();
    ASSERT_TRUE(found);
    if (*found != static_cast<std::uint32_t>(getppid())) {
        auto e = platform::read_proc_entry(*found);
        ASSERT_TRUE(e);
        EXPECT_TRUE(platform::entry_name_starts_with(*e, "claude"));
    }
    EXPECT_FALSE(platform::find_host_ancestor(0));
    EXPECT_FALSE(platform::find_host_ancestor(4294967295u));
}

// ---- pids recorded in info.json --------------------------------------------------

class InfoPidTest : public test::TempHomeTest {
  protected:
    fs::path perch() const { return home() / "rookery" / "p"; }
    void write_info(const std::string& text) { test::write_file(perch() / "info.json", text); }
};

TEST_F(InfoPidTest, ReadsNumericPidAndParentPid) {
    const std::string head =
        R"({"rook_id":"p","started":"x","mode":"m","session_id":"s","state":"live")";
    write_info(head + R"(,"pid":1234,"parent_pid":77})");
    EXPECT_EQ(get_pid_from_info(perch()), 1234u);
    EXPECT_EQ(get_parent_pid_from_info(perch()), 77u);

    write_info(head + R"(,"pid":"BUSY","parent_pid":77})");
    EXPECT_FALSE(get_pid_from_info(perch()));
    EXPECT_EQ(get_parent_pid_from_info(perch()), 77u);

    write_info(head + R"(,"pid":1234})");
    EXPECT_EQ(get_pid_from_info(perch()), 1234u);
    EXPECT_FALSE(get_parent_pid_from_info(perch()));
}

TEST_F(InfoPidTest, UnusableFilesGiveNothing) {
    EXPECT_FALSE(get_pid_from_info(perch()));  // no file at all
    for (const std::string& text :
         {std::string("{not json"), std::string(R"({"pid":1234,"parent_pid":5})"),
          std::string(R"({"rook_id":"p","started":"x","mode":"m","session_id":"s","state":"live",)"
                      R"("pid":1234,"parent_pid":5} trailing)")}) {
        write_info(text);
        EXPECT_FALSE(get_pid_from_info(perch())) << text;
        EXPECT_FALSE(get_parent_pid_from_info(perch())) << text;
    }
}

// ---- liveness and termination ----------------------------------------------------

TEST(Liveness, CurrentProcessAndRefusedIds) {
    EXPECT_TRUE(is_process_alive(static_cast<std::uint32_t>(getpid())));
    EXPECT_TRUE(is_process_alive(1));  // exists even when not ours to signal
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(4294967295u));
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(INT_MAX) + 1));
}

TEST(Liveness, PidGuard) {
    EXPECT_FALSE(platform::usable_pid(0));
    EXPECT_FALSE(platform::usable_pid(4294967295u));
    EXPECT_FALSE(platform::usable_pid(static_cast<std::uint64_t>(INT_MAX) + 1));
    EXPECT_EQ(platform::usable_pid(INT_MAX), INT_MAX);
    EXPECT_EQ(platform::usable_pid(1), 1);
    // Signal 0 only probes, so a broken guard would show here harmlessly.
    EXPECT_FALSE(platform::signal_pid(4294967295u, 0));
    EXPECT_FALSE(platform::signal_pid(0, 0));
    EXPECT_TRUE(platform::signal_pid(static_cast<std::uint64_t>(getpid()), 0));
}

TEST(Liveness, ZombieAndReapedChildAreDead) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    auto pid = static_cast<std::uint32_t>(child);
    // Not yet reaped: a zombie, which has ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (platform::process_state(pid) != 'Z' && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(platform::process_state(pid), 'Z');
    EXPECT_FALSE(is_process_alive(pid));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(is_process_alive(pid));
}

TEST(Termination, KillsARunningProcess) {
    LiveChain chain(with_relays({helper_path("claude").string()}, 0));
    ASSERT_TRUE(is_process_alive(chain.probe()));
    EXPECT_TRUE(terminate_process(chain.probe()));
    // The claude stand-in reports how its child ended: 128 + SIGKILL.
    int status = 0;
    ASSERT_EQ(waitpid(static_cast<pid_t>(chain.top()), &status, 0),
              static_cast<pid_t>(chain.top()));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGKILL);
    EXPECT_FALSE(is_process_alive(chain.probe()));
}

// ---- which home a process serves ---------------------------------------------------

// A `sleep` whose environment names `home` as its home tree; ended and reaped
// when the object goes away.
class SleeperIn {
  public:
    explicit SleeperIn(const fs::path& home) {
        const std::string env = "TYX_HOME=" + home.string();
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("120"), nullptr};
        char* envp[] = {const_cast<char*>(env.c_str()), nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp) != 0)
            throw std::runtime_error("posix_spawn /bin/sleep");
        // The spawn returns once the child has begun its exec, before the
        // kernel has put the new environment where /proc shows it: wait
        // for that state, which every question below reads.
        const fs::path environ_file = "/proc/" + std::to_string(pid_) + "/environ";
        EXPECT_TRUE(test::wait_until([&] { return test::read_file(environ_file) == env + '\0'; }));
    }
    ~SleeperIn() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::uint64_t pid() const { return static_cast<std::uint64_t>(pid_); }

  private:
    pid_t pid_ = -1;
};

// Several threads of one process send at once, each asking whether a
// listener serves this home, while the home tree in effect changes between
// rounds: every answer is right, and none of them tears what another reads.
TEST(ServesThisHome, ThreadsAskAtOnceWhileTheHomeChanges) {
    test::TempDir a, b;
    fs::create_directories(a.path() / "rookery");
    fs::create_directories(b.path() / "rookery");
    SleeperIn in_a(a.path()), in_b(b.path());
    for (int round = 0; round < 40; ++round) {
        const bool use_a = round % 2 == 0;
        test::ScopedEnv home("TYX_HOME", (use_a ? a : b).path().string());
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                if (serves_this_home(in_a.pid()) != use_a) ++wrong;
                if (serves_this_home(in_b.pid()) == use_a) ++wrong;
            });
        }
        for (auto& thread : threads) thread.join();
        ASSERT_EQ(wrong.load(), 0) << "round " << round;
    }
}

}  // namespace
}  // namespace rook
