// Many `rook send` processes meeting a home tree whose registry and spool
// do not exist yet: each creates or opens them, and none fails for a lock.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "common/home/paths.h"
#include "common/transport/spool.h"
#include "rook/msg_support.h"
#include "support/test_env.h"

namespace rook::test {
namespace {

// A `rook send` whose standard input stays open until release(), so that
// many of them can be started first and then set going together.
class HeldSender {
  public:
    // Whatever allocates memory is prepared before the fork, leaving the child only descriptor
    // calls and the exec. A failed exec shows up as exit code 127.
    HeldSender(const std::vector<std::string>& args, const fs::path& err_file) {
        int in[2];
        // Without O_CLOEXEC, senders started later would inherit this pipe's write end, and
        // release() would not bring end of input to this one. dup2 clears the flag on the child's
        // descriptor 0, so its input survives the exec.
        if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        std::vector<std::string> argv_s{rook_binary().string()};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        const std::string err_path = err_file.string();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null_fd = ::open("/dev/null", O_WRONLY);
            ::dup2(in[0], 0);
            if (null_fd >= 0) ::dup2(null_fd, 1);
            if (err_fd >= 0) ::dup2(err_fd, 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        // The body is written at once, but a program reading to the end of its input stays blocked
        // while this end is open.
        in_ = in[1];
        const std::string body = "hello from " + std::to_string(pid_);
        (void)!::write(in_, body.data(), body.size());
    }
    HeldSender(const HeldSender&) = delete;
    HeldSender& operator=(const HeldSender&) = delete;
    ~HeldSender() {
        release();
        // A set code_ means the child was already reaped and its pid may belong to another
        // process, so only an unreaped child is killed and collected.
        if (pid_ > 0 && !code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Started and waiting for the rest of its standard input.
    bool waiting() const {
        std::error_code ec;
        const fs::path proc = "/proc/" + std::to_string(pid_);
        // Between fork and exec the child still runs the test binary, and a sleep there must not
        // count.
        if (fs::read_symlink(proc / "exe", ec) != rook_binary() || ec) return false;
        std::ifstream stat(proc / "stat");
        std::string line;
        std::getline(stat, line);
        // The name in parentheses may itself hold blanks or a ')', so the last one is taken. In
        // "42 (rook) S 1" it is at 8 and the state at 10, where S is an interruptible sleep.
        const auto close_paren = line.rfind(')');
        return close_paren != std::string::npos && close_paren + 2 < line.size() &&
               line[close_paren + 2] == 'S';
    }

    void release() {
        if (in_ >= 0) ::close(in_);
        // Makes a second call harmless: the destructor calls release() again, when the old number
        // may already name another open descriptor.
        in_ = -1;
    }

    // The exit code, or -1 when it was ended by a signal or did not end.
    int wait() {
        if (!code_) {
            // Polls without blocking, so a stuck child fails the test instead of hanging it. On a
            // time-out code_ stays empty and the destructor kills the child.
            const bool ended = wait_until([&] {
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            });
            if (!ended) return -1;
        }
        return *code_;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    // Set once the child is reaped, as a second waitpid on the same pid would fail.
    std::optional<int> code_;
};

class FreshFiles : public TempHomeTest {};

TEST_F(FreshFiles, ConcurrentFirstOpensNeverFailForALock) {
    constexpr int kRounds = 6;
    constexpr int kSenders = 16;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path round_home = home() / ("h" + std::to_string(round));
        fs::create_directories(round_home);
        // Set before the senders start, since execv passes on this process's environment.
        ScopedEnv env("TYX_HOME", round_home.string());
        std::vector<std::unique_ptr<HeldSender>> senders;
        for (int i = 0; i < kSenders; ++i) {
            // Held by pointer because a HeldSender can be neither copied nor moved.
            senders.push_back(std::make_unique<HeldSender>(
                std::vector<std::string>{"send", "bob", "s" + std::to_string(i)},
                round_home / ("err" + std::to_string(i))));
        }
        // Each sender is waited for before the first is released; a single combined loop would let
        // early ones finish before late ones start.
        for (auto& s : senders) EXPECT_TRUE(wait_until([&] { return s->waiting(); }));
        for (auto& s : senders) s->release();
        for (int i = 0; i < kSenders; ++i) {
            const std::string err = read_file(round_home / ("err" + std::to_string(i)));
            EXPECT_EQ(senders[static_cast<std::size_t>(i)]->wait(), 0) << err;
            EXPECT_EQ(err.find("locked"), std::string::npos) << err;
        }
        // A failed count becomes -1, which cannot equal the 16 messages expected.
        EXPECT_EQ(pending_count("bob", rookery_dir()).value_or(-1), kSenders);
    }
}

}  // namespace
}  // namespace rook::test
