/*
 * Starts a child process under ptrace and steps it from one system call stop to the next, so the
 * caller can inspect state while the child stands still. The constructor forks and leaves the
 * child stopped at its exec; run_until() resumes it, and kill() or finish() reaps it. All of them
 * go by running_, which is true only while an unreaped child exists.
 */
#include "support/traced_rook.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "support/test_env.h"

extern char** environ;

namespace rook::test {

namespace {

// The child's exit code when it may not be traced.
constexpr int kNotTraced = 121;

}  // namespace

TracedRook::TracedRook(const std::vector<std::string>& args, const std::filesystem::path& output) {
    std::vector<std::string> argv_s{rook_binary().string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Close-on-exec drops these descriptors at the exec, while the dup2 copies on 0, 1 and 2 don't
    // inherit the flag and stay open.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || null_in < 0) throw std::runtime_error("cannot open the traced run's files");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(null_in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(kNotTraced);
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(out);
    ::close(null_in);
    int status = 0;
    // Held by the exec's SIGTRAP, or ended at once when it may not be traced.
    if (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status)) {
        pid_ = -1;
        return;
    }
    running_ = true;
    // TRACESYSGOOD sets bit 0x80 in system call stops, which run_until() relies on; EXITKILL ends
    // the child if this process dies first.
    traced_ = ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
                       reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)) == 0;
    if (!traced_) kill();
}

TracedRook::~TracedRook() {
    if (running_) kill();
}

bool TracedRook::run_until(const std::function<bool()>& when) {
    int signal = 0;
    while (running_) {
        if (::ptrace(PTRACE_SYSCALL, pid_, nullptr, reinterpret_cast<void*>(signal)) != 0) {
            throw std::runtime_error("ptrace failed");
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) throw std::runtime_error("waitpid failed");
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            running_ = false;
            return false;
        }
        signal = 0;
        // A system call stop reads 5 | 128 = 133; a plain SIGTRAP reads 5 and is passed on as a
        // signal.
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            // A signal on its way to the child: delivered when it runs on.
            signal = WSTOPSIG(status);
            continue;
        }
        if (when()) return true;
    }
    return false;
}

void TracedRook::kill() {
    // Needed because pid_ may be -1, and kill(-1) would signal every process this user may signal.
    if (!running_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) == pid_ && !WIFEXITED(status) && !WIFSIGNALED(status)) {
    }
    running_ = false;
}

int TracedRook::finish() {
    if (!running_) return -1;
    ::ptrace(PTRACE_DETACH, pid_, nullptr, nullptr);
    int status = 0;
    while (::waitpid(pid_, &status, 0) == pid_) {
        if (WIFEXITED(status)) {
            running_ = false;
            return WEXITSTATUS(status);
        }
        if (WIFSIGNALED(status)) break;
    }
    running_ = false;
    return -1;
}

}  // namespace rook::test
