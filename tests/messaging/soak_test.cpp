// No message is lost when many senders write to one perch whose listener
// keeps being stopped and started again while the message hook drains the
// same spool: with a stop by SIGTERM none is printed twice either; a
// listener killed by SIGKILL may print again what it printed just before
// it died, but loses nothing.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/spool/spool.h"
#include "common/transport/registry.h"
#include "messaging/send.h"
#include "platform/host.h"
#include "support/test_env.h"

extern char** environ;

namespace rook {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
// Under AddressSanitizer every `rook` process starts several times slower;
// the sanitizer run checks memory safety on the same interleavings with a
// smaller load so that it stays well inside the suite's time budget.
#ifdef __SANITIZE_ADDRESS__
constexpr int kMessagesPerSender = 100;
#else
constexpr int kMessagesPerSender = 500;
#endif
constexpr int kListenerRuns = 6;
constexpr const char* kPerch = "soak";
constexpr const char* kSoakSession = "soak-session";

// A long-running child whose standard output is read while it runs.
class StreamingChild {
  public:
    explicit StreamingChild(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        // The senders run in this process and write only to a listener of
        // this program: the listener shows the test program's name.
        std::vector<std::string> argv_s = {platform::current_exe().string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string program = test::rook_binary().string();
        const int rc =
            posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        fd_ = out[0];
        if (rc != 0) throw std::runtime_error("spawn failed");
    }
    ~StreamingChild() {
        if (fd_ >= 0) close(fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    StreamingChild(const StreamingChild&) = delete;
    StreamingChild& operator=(const StreamingChild&) = delete;

    // Reads what arrives for `span` (or until end of output).
    void read_for(std::chrono::milliseconds span) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (fd_ >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) > 0) read_some();
        }
    }

    // Stops the child with `sig`, then reads the rest of its output; returns
    // its exit status (1000 + the signal when a signal ended it).
    int stop(int sig = SIGTERM) {
        kill(pid_, sig);
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (fd_ >= 0 && std::chrono::steady_clock::now() < give_up) read_for(1s);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }

    const std::string& output() const { return out_; }
    pid_t pid() const { return pid_; }

  private:
    void read_some() {
        char buf[65536];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            out_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd_);
            fd_ = -1;
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string out_;
};

// Where each delivered message body was printed, with its sender checked.
class Tally {
  public:
    void add_all(const std::string& text, const std::regex& pattern, const std::string& where) {
        std::lock_guard lock(mu_);
        for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
            const std::string from = (*it)[1];
            const std::string body = (*it)[2];
            if (body.rfind(from + "-", 0) != 0) bad_.push_back(from + " sent " + body);
            seen_[body].push_back(where);
        }
    }
    std::map<std::string, std::vector<std::string>> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }
    std::vector<std::string> bad() const {
        std::lock_guard lock(mu_);
        return bad_;
    }

  private:
    mutable std::mutex mu_;
    std::map<std::string, std::vector<std::string>> seen_;
    std::vector<std::string> bad_;
};

const std::regex kEventLine("<EVENT type=\"msg\" from=\"([^\"]*)\">([^<]*)</EVENT>");
const std::regex kHookElement(
    "<rook_message from=\"([^\"]*)\" priority=\"high\">([^<]*)</rook_message>");

class SoakTest : public test::TempHomeTest, public testing::WithParamInterface<int> {
  protected:
    SoakTest() { old_pipe_ = std::signal(SIGPIPE, SIG_IGN); }
    ~SoakTest() override { std::signal(SIGPIPE, old_pipe_); }

    // A child that exits before reading all of its input must not take the
    // whole test binary down with it.
    void (*old_pipe_)(int) = SIG_DFL;
    test::ScopedEnv no_session_{"ROOK_SESSION_ID", std::nullopt};

    fs::path rookery() const { return home() / "rookery"; }

    // The perch belongs to the session the hook reports; a record pid that
    // is not the listener's keeps the record unchanged across restarts.
    void make_perch() {
        const auto dir = rookery() / kPerch;
        test::write_file(dir / "info.json",
                         std::string(R"({"rook_id":"soak","started":"2026-01-01 10:00:00 PST",)") +
                             R"("mode":"listen","pid":1,"session_id":")" + kSoakSession +
                             R"(","state":"listener"})");
        test::write_file(dir / "ready", "");
    }

    // One hook call; returns the block it printed (empty when nothing).
    std::string run_hook() {
        test::RunOptions opts;
        opts.stdin_text = std::string(R"({"session_id":")") + kSoakSession + "\"}";
        const auto r = test::run_rook({"hook-check"}, opts);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (r.out.empty()) return {};
        auto json = nlohmann::json::parse(r.out, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << r.out;
        if (json.is_discarded()) return {};
        return json["hookSpecificOutput"]["additionalContext"].get<std::string>();
    }
};

TEST_P(SoakTest, NoMessageLostWhileTheListenerKeepsStopping) {
    const int stop_signal = GetParam();
    make_perch();
    Tally tally;
    std::atomic<bool> sending_done{false};
    std::atomic<int> send_failures{0};
    std::atomic<int> not_visible{0};
    std::atomic<int> hook_blocks{0};
    std::size_t listener_lines = 0;

    std::thread listener([&] {
        for (int run = 0; run < kListenerRuns || !sending_done; ++run) {
            StreamingChild poll({"poll", kPerch});
            // Listening from the moment it is registered; a stop before that
            // would hit a process not yet able to shut down cleanly.
            for (int i = 0; i < 3000 && registry_pid(kPerch, rookery()) !=
                                            static_cast<std::uint32_t>(poll.pid());
                 ++i) {
                poll.read_for(10ms);
            }
            poll.read_for(run % 2 == 0 ? 400ms : 150ms);
            const int code = poll.stop(stop_signal);
            EXPECT_EQ(code, stop_signal == SIGKILL ? 1000 + SIGKILL : 0) << "listener run " << run;
            tally.add_all(poll.output(), kEventLine, "listener run " + std::to_string(run));
            listener_lines += static_cast<std::size_t>(
                std::count(poll.output().begin(), poll.output().end(), '\n'));
            std::this_thread::sleep_for(100ms);  // senders spool meanwhile
        }
    });

    std::thread hook([&] {
        while (!sending_done) {
            const auto block = run_hook();
            if (!block.empty()) {
                ++hook_blocks;
                tally.add_all(block, kHookElement, "hook");
            }
            std::this_thread::sleep_for(30ms);
        }
    });

    // The senders run the send path in this process, eight threads at once:
    // a push to the listener when one is registered, the spool otherwise.
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            const std::string from = "s" + std::to_string(s);
            for (int i = 0; i < kMessagesPerSender; ++i) {
                const auto outcome = send_message(kPerch, from, from + "-" + std::to_string(i));
                if (outcome.route == SendRoute::Failed) ++send_failures;
                // A listener killed between the connection and the check of
                // its socket's holder ended; it is not one that cannot be
                // seen from here (another PID namespace's).
                if (outcome.route == SendRoute::Spooled &&
                    outcome.missed == PushMiss::ListenerNotVisible) {
                    ++not_visible;
                }
            }
        });
    }
    const auto sends_began = std::chrono::steady_clock::now();
    for (auto& t : senders) t.join();
    sending_done = true;
    const auto send_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - sends_began);
    hook.join();
    listener.join();

    // Whatever the last listener left behind, a final poll prints now.
    {
        StreamingChild poll({"poll", kPerch});
        for (int i = 0; i < 3000 && registry_pid(kPerch, rookery()) !=
                                        static_cast<std::uint32_t>(poll.pid());
             ++i) {
            poll.read_for(10ms);
        }
        for (int i = 0; i < 3000; ++i) {
            auto left = pending_count(kPerch, rookery());
            if (left.ok() && left.value() == 0) break;
            poll.read_for(10ms);
        }
        EXPECT_EQ(poll.stop(), 0);
        tally.add_all(poll.output(), kEventLine, "final poll");
    }

    EXPECT_EQ(send_failures.load(), 0);
    EXPECT_EQ(not_visible.load(), 0) << "sends that called a killed listener not visible here";
    EXPECT_TRUE(tally.bad().empty()) << tally.bad().front();
    const auto seen = tally.seen();
    std::vector<std::string> missing, doubled;
    std::size_t printed_again = 0;
    for (int s = 0; s < kSenders; ++s) {
        for (int i = 0; i < kMessagesPerSender; ++i) {
            const auto body = "s" + std::to_string(s) + "-" + std::to_string(i);
            const auto it = seen.find(body);
            if (it == seen.end()) {
                missing.push_back(body);
            } else if (it->second.size() != 1) {
                printed_again += it->second.size() - 1;
                if (stop_signal == SIGKILL) continue;
                std::string where;
                for (const auto& w : it->second) where += " [" + w + "]";
                doubled.push_back(body + ":" + where);
            }
        }
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << missing.front();
    EXPECT_TRUE(doubled.empty()) << doubled.size() << " printed twice, first " << doubled.front();
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kSenders * kMessagesPerSender));
    auto left = pending_count(kPerch, rookery());
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left.value(), 0);
    RecordProperty("listener_lines", static_cast<int>(listener_lines));
    RecordProperty("hook_blocks", hook_blocks.load());
    RecordProperty("send_ms", static_cast<int>(send_ms.count()));
    RecordProperty("printed_again", static_cast<int>(printed_again));
}

INSTANTIATE_TEST_SUITE_P(StopSignals, SoakTest, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) {
                             return param.param == SIGKILL ? std::string("Killed")
                                                          : std::string("Terminated");
                         });

}  // namespace
}  // namespace rook
