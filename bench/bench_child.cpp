/*
 * Starts programs with posix_spawn, hands them their whole standard input through a pipe, and
 * collects or discards what they print. One internal launcher does the pipe and descriptor work;
 * its callers differ in where output goes and when the child is reaped. For reading while a child
 * runs, bytes gather in a buffer from which whole lines are cut, and a descriptor of -1 marks the
 * end of output.
 */
#include "bench_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace rook::bench {

namespace {

// The pointers lead into the strings of argv, so argv must outlive the result and stay unchanged
// meanwhile.
std::vector<char*> c_argv(std::vector<std::string>& argv) {
    std::vector<char*> out;
    for (auto& a : argv) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// Spawns with standard input from a pipe holding `input` (written whole
// before the start: inputs here are far below the pipe's capacity) and
// standard output to `out_fd` (or /dev/null when negative).
// With `shown_name`, the child gets it as its first argument in place of
// the program's path.
pid_t spawn_with(std::vector<std::string> argv, const std::string& input, int out_fd,
                 bool merge_stderr = false, const std::string& shown_name = {}) {
    // Copied before argv[0] may be replaced, so the real path is still what runs.
    const std::string program = argv.at(0);
    if (!shown_name.empty()) argv[0] = shown_name;
    int in[2];
    // Close-on-exec keeps both ends out of children that other threads start meanwhile; a stray
    // write end would hold back this child's end of input. The dup2 actions below give the child
    // copies without the flag.
    if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (!input.empty() &&
        write(in[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        throw std::runtime_error("input too large for the pipe");
    }
    close(in[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        if (merge_stderr) posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    auto args = c_argv(argv);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (rc != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

}  // namespace

int reap(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t start_quiet(const std::vector<std::string>& argv, const std::string& input) {
    return spawn_with(argv, input, -1);
}

Clock::duration time_run(const std::vector<std::string>& argv, const std::string& input) {
    const auto start = Clock::now();
    const pid_t pid = spawn_with(argv, input, -1);
    if (reap(pid) != 0) throw std::runtime_error(argv[0] + " failed");
    return Clock::now() - start;
}

std::string run_output(const std::vector<std::string>& argv, const std::string& input) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_with(argv, input, out[1], true);
    // read reports the end only once no write end is open, so the parent's copy must go before the
    // loop.
    close(out[1]);
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(out[0], buf, sizeof buf);
        if (n > 0) {
            text.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(out[0]);
    // Reaping after the output has ended lets a child that prints more than the pipe holds finish.
    reap(pid);
    return text;
}

LineReader::LineReader(const std::vector<std::string>& argv, const std::string& shown_name) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn_with(argv, "", out[1], false, shown_name);
    close(out[1]);
    fd_ = out[0];
}

LineReader::~LineReader() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        reap(pid_);
    }
    if (fd_ >= 0) close(fd_);
}

// Buffered lines come first, even past the deadline or after the output ended. With "a", a newline
// and "b" buffered, it gives "a" and keeps "b" until a newline follows; an unfinished last line is
// not returned.
std::optional<std::string> LineReader::next_line(Clock::time_point deadline) {
    for (;;) {
        if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        if (fd_ < 0) return std::nullopt;
        // Rounded down to whole milliseconds: 0.6 ms left becomes 0 and counts as passed.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = read(fd_, buf, sizeof buf);
        if (n > 0) {
            buffer_.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            close(fd_);
            fd_ = -1;
        }
    }
}

int LineReader::stop() {
    kill(pid_, SIGTERM);
    // Keep reading: a child blocked on a full pipe could not see the signal.
    const auto grace = Clock::now() + std::chrono::seconds(10);
    while (next_line(grace)) {
    }
    // A descriptor still open means the ten seconds ran out before the output ended; SIGKILL then
    // lets reap return.
    if (fd_ >= 0) kill(pid_, SIGKILL);
    const int code = reap(pid_);
    // Keeps the destructor from signalling a pid the system may have reused.
    pid_ = -1;
    return code;
}

}  // namespace rook::bench
