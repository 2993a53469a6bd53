/*
 * Gives tests an isolated setting and runs child processes for them. Constants at namespace scope
 * do the global set-up while static objects are initialised, before main. The scoped classes
 * change state the whole process shares, such as the environment and the clock, and undo it in
 * their destructors, so nested ones must end in reverse order. run_rook goes through run_program,
 * which builds the child's environment from this process's current one, so a ScopedEnv in force
 * also reaches the child.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/process/psyche_user.h"
#include "common/records/time.h"

extern char** environ;

namespace rook::test {

namespace {

[[maybe_unused]] const bool kRootPsycheAllowed =
    ::setenv(std::string(kAllowRootPsycheEnv).c_str(), "1", 1) == 0;

// Every test runs in a fresh, empty working directory of its own (not in a
// git repository), entered before its fixture is made and left after the
// fixture is gone: no test sees the build tree, the checkout, or what an
// earlier test left in its directory. A test that needs a repository makes
// one.
class OwnWorkingDirectory : public ::testing::EmptyTestEventListener {
  public:
    void OnTestStart(const ::testing::TestInfo&) override {
        before_ = fs::current_path();
        dir_.emplace();
        fs::current_path(dir_->path());
    }
    // The directory must be left before it is deleted: otherwise the process would stand in a
    // removed directory, and the next OnTestStart would throw when it asks for the current path.
    void OnTestEnd(const ::testing::TestInfo&) override {
        std::error_code ec;
        fs::current_path(before_, ec);
        dir_.reset();
    }

  private:
    fs::path before_;
    std::optional<TempDir> dir_;
};

// googletest takes ownership of an appended listener and deletes it, so the bare new needs no
// matching delete here.
[[maybe_unused]] const bool kOwnWorkingDirectories = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new OwnWorkingDirectory);
    return true;
}();

}  // namespace

TempDir::TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path_
    // is taken from it only afterwards.
    std::string tmpl = (fs::temp_directory_path() / "rook-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // ROOK_TEST_KEEP=1 keeps every test's tree, to look into after a failure.
    if (const char* keep = std::getenv("ROOK_TEST_KEEP"); keep != nullptr && *keep == '1') return;
    // With an error code, remove_all reports a failed removal without throwing; an exception
    // leaving a destructor would end the test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copies the old value before the change, since setenv may invalidate getenv's pointer. An
    // unset variable leaves old_ without a value, which the destructor tells apart from one set to
    // an empty string.
    if (const char* v = std::getenv(name_.c_str())) old_ = v;
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

FixedClock::FixedClock(std::int64_t epoch) {
    fix_clock(epoch);
}

FixedClock::~FixedClock() {
    fix_clock(std::nullopt);
}

// dir_ is declared before the two variables, so its path exists when TYX_HOME is set, and TYX_HOME
// is restored before the directory goes.
TempHomeTest::TempHomeTest()
    : home_env_("TYX_HOME", dir_.path().string()), trace_env_("TYX_TRACE", std::nullopt) {}

fs::path rook_binary() { return ROOK_BINARY; }
fs::path source_dir() { return ROOK_SOURCE_DIR; }
fs::path helper_path(const std::string& name) { return fs::path(ROOK_TEST_HELPER_DIR) / name; }

// A file that can't be opened gives an empty string, not an error; complete_lines relies on this
// for a missing file.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::map<std::string, std::string> doc_pages() {
    std::map<std::string, std::string> pages = {{"README.md", read_file(source_dir() / "README.md")}};
    for (const auto& e : fs::directory_iterator(source_dir() / "docs")) {
        if (e.path().extension() == ".md") {
            pages["docs/" + e.path().filename().string()] = read_file(e.path());
        }
    }
    return pages;
}

std::uint32_t gone_pid() {
    const pid_t pid = ::fork();
    // _exit skips the exit handlers and stream buffers copied from the parent. The waitpid below
    // then reaps the child, as a zombie would still hold its id.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return static_cast<std::uint32_t>(pid);
}

std::vector<std::string> complete_lines(const fs::path& p) {
    const std::string text = read_file(p);
    std::vector<std::string> out;
    std::size_t start = 0;
    // For "a\n\nb\nc" the line feeds at 1, 2 and 4 yield "a", nothing and "b"; the search from 5
    // finds none, so "c" is left out.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        if (end > start) out.push_back(text.substr(start, end - start));
    }
    return out;
}

void write_file(const fs::path& p, const std::string& text) {
    // A bare file name has no parent path, and there is then no directory to create.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

namespace {

std::vector<std::string> child_environment(const RunOptions& opts) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : opts.env) {
        if (v) {
            vars[k] = *v;
        } else {
            vars.erase(k);
        }
    }
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
}

}  // namespace

ProcResult run_program(const fs::path& program, const std::vector<std::string>& args,
                       const RunOptions& opts) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // Close-on-exec drops the child's original pipe ends at execve, while the dup2 copies on 0, 1
    // and 2 stay open. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) {
        throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> argv_s;
    argv_s.push_back(program.string());
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argv_s, which must not grow or change from here until execve.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_s = child_environment(opts);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        if (opts.cwd && chdir(opts.cwd->c_str()) != 0) _exit(127);
        // No PATH search takes place, and a relative program path is resolved after the chdir. A
        // failed chdir or execve reaches the caller as exit code 127.
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    // The parent must give up the child's ends: while it held a write end itself, reading the
    // outputs would never reach end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    ProcResult r;
    std::string_view pending = opts.stdin_text;
    int in_fd = in_pipe[1];
    if (pending.empty()) {
        close(in_fd);
        in_fd = -1;
    } else {
        // A blocking write of a large input could stall here while the child is itself stuck on a
        // full output pipe that nobody reads.
        fcntl(in_fd, F_SETFL, O_NONBLOCK);
    }
    int out_fd = out_pipe[0], err_fd = err_pipe[0];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeout_ms);
    bool killed = false;
    while (out_fd >= 0 || err_fd >= 0) {
        std::vector<pollfd> fds;
        if (out_fd >= 0) fds.push_back({out_fd, POLLIN, 0});
        if (err_fd >= 0) fds.push_back({err_fd, POLLIN, 0});
        if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        // Past the deadline this branch is taken on each pass, so killed limits it to one signal.
        // The loop goes on to collect output left in the pipes, and the positive wait matters
        // because poll treats a negative one as endless.
        if (left <= 0) {
            if (!killed) kill(pid, SIGKILL);
            killed = true;
            left = 1000;
        }
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(left));
        if (n < 0 && errno != EINTR) break;
        for (auto& p : fds) {
            // Hang-ups and errors count too, not just readable data: they lead to the read that
            // finds end of file.
            if (!p.revents) continue;
            if (p.fd == in_fd) {
                // A child that exits without reading all of its input (a
                // refused command line, say) must not kill this process: the
                // write's SIGPIPE is blocked and taken back, and it fails
                // with EPIPE instead.
                sigset_t pipe_signal, old_mask;
                sigemptyset(&pipe_signal);
                sigaddset(&pipe_signal, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
                ssize_t w = write(in_fd, pending.data(), pending.size());
                if (w < 0 && errno == EPIPE) {
                    const timespec now{};
                    // Takes the pending SIGPIPE without waiting, so that restoring the mask
                    // doesn't deliver it. errno is then set again because the check below depends
                    // on it.
                    sigtimedwait(&pipe_signal, nullptr, &now);
                    errno = EPIPE;
                }
                pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
                if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
                // A full pipe (EAGAIN) keeps the rest for a later pass; another error drops it. If
                // a write takes 65536 of 100000 bytes, 34464 stay pending. Once nothing is left,
                // closing the pipe gives the child its end of input.
                if (w < 0 && errno != EAGAIN) pending = {};
                if (pending.empty()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t got = read(p.fd, buf, sizeof buf);
            if (got > 0) {
                (p.fd == out_fd ? r.out : r.err).append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(p.fd);
                (p.fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // Input may remain open if the outputs closed first; a child still reading it could otherwise
    // keep wait4 waiting.
    if (in_fd >= 0) close(in_fd);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would give the peak over all
    // children reaped so far.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.max_rss_kb = usage.ru_maxrss;
    return r;
}

ProcResult run_rook(const std::vector<std::string>& args, const RunOptions& opts) {
    return run_program(rook_binary(), args, opts);
}

}  // namespace rook::test
