/*
 * Starts programs by fork and execve, either capturing their output, detaching them or letting
 * them share the caller's standard streams. Everything that allocates memory, namely the path
 * lookup and the argument and environment vectors, is done before the fork. The child then
 * arranges its descriptors and runs the program, reporting through a status pipe that closes by
 * itself when the exec succeeds. The parent must therefore drop its own write ends before it
 * reads: an end without an error record means the program started, and a record carries the errno
 * of the failure.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/unique_fd.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace rook::platform {

namespace {

// ---- argument and environment vectors (built before fork) ------------------

class CVector {
  public:
    void add(std::string s) { storage_.push_back(std::move(s)); }
    // The pointers lead into the stored strings, so call this after the last add: a later add may
    // move the strings and leave the pointers dangling. The closing null is the end mark execve
    // requires.
    char** data() {
        ptrs_.clear();
        for (auto& s : storage_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
        return ptrs_.data();
    }
    std::vector<std::string>& strings() { return storage_; }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> ptrs_;
};

CVector build_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
    CVector v;
    // The program sees itself under the name the caller gave, not under the path found for it in
    // PATH.
    v.add(program.string());
    for (const auto& a : args) v.add(a);
    return v;
}

CVector build_env(const EnvPairs& env, EnvMode mode) {
    CVector v;
    // Replace with an empty list does not give an empty environment: it falls through and the
    // caller's environment is copied.
    if (mode == EnvMode::Replace && !env.empty()) {
        for (const auto& [name, value] : env) v.add(name + "=" + value);
        return v;
    }
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool overridden = false;
        // With A=1 and B=2 in the environment, an overlay of B=3 drops the old B here and adds the
        // new one after the loop, giving A=1, B=3. Dropping it matters because a lookup by name
        // commonly takes the first match.
        if (mode == EnvMode::Overlay) {
            auto eq = entry.find('=');
            // An entry without "=" gives npos, so the whole entry is taken as its name.
            std::string_view name = entry.substr(0, eq);
            for (const auto& pair : env) overridden = overridden || pair.first == name;
        }
        if (!overridden) v.add(std::string(entry));
    }
    if (mode == EnvMode::Overlay) {
        for (const auto& [name, value] : env) v.add(name + "=" + value);
    }
    return v;
}

// ---- descriptors -------------------------------------------------------------

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started by other threads at the same time; a
    // stray write end there would hold the pipe open after the intended child has gone.
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return true;
}

// Takes the descriptor over and closes it on return.
std::string read_to_end(UniqueFd fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // end of the stream, or an error, which ends it too
        }
    }
    return out;
}

// Reads both pipes on the calling thread; used only when no second thread
// can be started.
void read_both_polling(UniqueFd out_fd, UniqueFd err_fd, std::string& out, std::string& err) {
    UniqueFd* fds[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd p[2];
        int count = 0;
        int which[2];
        for (int i = 0; i < 2; ++i) {
            if (fds[i]->get() < 0) continue;
            p[count] = {fds[i]->get(), POLLIN, 0};
            // Closed pipes are left out of the poll set, so `which` maps a slot back to its pipe:
            // with stdout already ended, slot 0 stands for index 1, stderr.
            which[count++] = i;
        }
        if (::poll(p, static_cast<nfds_t>(count), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int k = 0; k < count; ++k) {
            // Any event leads to a read, a hang-up without data included: the read then returns 0
            // and the pipe is closed, which is what lets the outer loop end.
            if (!p[k].revents) continue;
            char buf[4096];
            ssize_t n = ::read(p[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                fds[which[k]]->reset();
            }
        }
    }
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        // A failed wait gives -1, the same value as an end by signal, so callers cannot tell the
        // two apart.
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;  // ended by a signal
}

// ---- the child side (only async-signal-safe calls after fork) ----------------

// Status-pipe records: a tag byte and a 32-bit value.
constexpr char kTagExecError = 'E';
// Sent by the intermediate process in start_detached, which alone knows the pid of the program's
// process.
constexpr char kTagPid = 'P';

void report(int fd, char tag, std::int32_t value) {
    // Two processes may write to the same status pipe. Five bytes are far below PIPE_BUF, so each
    // record arrives whole and never mixed with another.
    char rec[5];
    rec[0] = tag;
    std::memcpy(rec + 1, &value, sizeof value);
    ssize_t ignored = ::write(fd, rec, sizeof rec);
    (void)ignored;
}

[[noreturn]] void child_fail(int status_fd, int error) {
    // The record must go out before _exit, which skips exit handlers and the flushing of stdio
    // buffers copied from the parent.
    report(status_fd, kTagExecError, error);
    ::_exit(127);
}

void close_from(int first) {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) == 0) return;
#endif
    // Without close_range the descriptors are closed one by one. The limit may be unknown (-1) or
    // huge, so the loop stops at 1048576 at the latest.
    long max = ::sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 1 << 20) max = 1 << 20;
    for (int fd = first; fd < max; ++fd) ::close(fd);
}

// Puts `in`, `out`, `err` on descriptors 0, 1, 2 and the status pipe on 3
// (close-on-exec), closes every other descriptor, restores default signal
// handling, then runs the program. Returns only by exiting.
[[noreturn]] void exec_child(int in, int out, int err, int status, const char* path, char** argv,
                             char** envp, int pass = -1) {
    // Move everything above the standard numbers first, so that one dup2
    // cannot overwrite a descriptor that a later one still needs.
    int fds[5] = {in, out, err, status, pass};
    const int count = pass >= 0 ? 5 : 4;
    for (int i = 0; i < count; ++i) {
        // The copies get numbers from 10 up, clear of the targets 0 to 4. If `out` were descriptor
        // 0, for example, putting `in` on 0 directly would destroy it.
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
        if (moved < 0 && i < 3 && errno == EBADF) {
            // A standard stream the caller does not have: the null device.
            moved = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
            // open gives the lowest free number, which may well be one of the targets, so the null
            // device is moved up too.
            if (moved >= 0 && moved < 10) moved = ::fcntl(moved, F_DUPFD_CLOEXEC, 10);
        }
        if (moved < 0) child_fail(status, errno);
        fds[i] = moved;
    }
    status = fds[3];
    // dup2 clears close-on-exec on the new descriptor, so the program keeps 0, 1 and 2 although
    // the copies they come from are marked.
    for (int target = 0; target < 3; ++target) {
        if (::dup2(fds[target], target) < 0) child_fail(status, errno);
    }
    if (::dup2(status, 3) < 0) child_fail(status, errno);
    status = 3;
    ::fcntl(status, F_SETFD, FD_CLOEXEC);
    // The passed descriptor stays open across the exec, as descriptor 4.
    if (pass >= 0 && ::dup2(fds[4], kPassedFd) < 0) child_fail(status, errno);
    // Also closes the copies from 10 up and whatever else the fork inherited, so the program
    // receives only the descriptors meant for it.
    close_from(pass >= 0 ? kPassedFd + 1 : 4);

    // A blocked signal mask and ignored signals survive an exec, so without this the program would
    // inherit the caller's choices.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);

    ::execve(path, argv, envp);
    // Reached only when execve failed; descriptor 3 is still open then and carries the errno back.
    child_fail(status, errno);
}

struct StatusReport {
    int exec_error = 0;  // errno of a failed start, 0 when it started
    pid_t pid = -1;      // the pid a detaching intermediate reported
};

StatusReport read_status(UniqueFd fd) {
    // Blocks until every write end is closed, by a successful exec or by the exit of the processes
    // holding one.
    std::string bytes = read_to_end(std::move(fd));
    StatusReport r;
    // Ten bytes hold two records, at offsets 0 and 5; an incomplete tail is ignored. The records
    // may come in either order.
    for (std::size_t i = 0; i + 5 <= bytes.size(); i += 5) {
        std::int32_t value = 0;
        std::memcpy(&value, bytes.data() + i + 1, sizeof value);
        // The first error is kept, and a value of 0 becomes EIO so that a reported failure cannot
        // look like a start.
        if (bytes[i] == kTagExecError && r.exec_error == 0) r.exec_error = value ? value : EIO;
        if (bytes[i] == kTagPid) r.pid = value;
    }
    return r;
}

}  // namespace

std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program) {
    const std::string& text = program.native();
    if (text.empty()) return std::nullopt;
    // A name with a slash is not searched for or checked; if it cannot be run, the exec reports
    // it.
    if (text.find('/') != std::string::npos) return program;
    const char* path_env = std::getenv("PATH");
    std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty element stands for the current directory, so "/bin::/usr/bin" searches /bin,
        // then ".", then /usr/bin.
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

Result<CaptureResult, CaptureError> run_capture(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& env, EnvMode mode) {
    UniqueFd out_r, out_w, err_r, err_w, status_r, status_w;
    if (!make_pipe(out_r, out_w)) return err_of(CaptureError::StdoutPipe);
    if (!make_pipe(err_r, err_w)) return err_of(CaptureError::StderrPipe);
    auto resolved = resolve_program(program);
    if (!resolved) return err_of(CaptureError::StartFailed);
    if (!make_pipe(status_r, status_w)) return err_of(CaptureError::StartFailed);
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (null_in.get() < 0) return err_of(CaptureError::StartFailed);

    CVector argv = build_argv(program, args);
    CVector envp = build_env(env, mode);
    std::string path = resolved->string();
    // These pointers are used in the child after the fork, where allocating could hang: another
    // thread may have held the allocator's lock when the process was copied.
    char** argv_p = argv.data();
    char** envp_p = envp.data();

    pid_t pid = ::fork();
    if (pid < 0) return err_of(CaptureError::StartFailed);
    if (pid == 0) {
        exec_child(null_in.get(), out_w.get(), err_w.get(), status_w.get(), path.c_str(), argv_p,
                   envp_p);
    }
    // Only the child holds the write ends now, so each pipe ends when the
    // child (and whatever inherited the end from it) has closed it.
    out_w.reset();
    // The status pipe's write end has to go before read_status below, which would otherwise wait
    // for this process itself.
    err_w.reset();
    status_w.reset();
    null_in.reset();

    // Returns as soon as the exec has happened or failed, not when the program ends, so the output
    // pipes are drained while it runs.
    if (read_status(std::move(status_r)).exec_error != 0) {
        // The failed child has exited or is about to; waiting here keeps it from staying a zombie.
        wait_exit_code(pid);
        return err_of(CaptureError::StartFailed);
    }

    CaptureResult result;
    std::thread stdout_reader;
    const int out_raw = out_r.get();
    try {
        // The thread fills result.out while this one fills result.err, so no lock is needed, but
        // `result` must stay in place until the join. Both pipes are drained at once because a
        // program blocked on one full pipe would never close the other.
        stdout_reader = std::thread([&result, out_raw] { result.out = read_to_end(UniqueFd(out_raw)); });
        // Released only once the thread exists: if its constructor throws, out_r still owns the
        // descriptor for the fallback below.
        out_r.release();  // the reader thread owns it now
    } catch (const std::system_error&) {
        // No second thread: read both pipes on this one.
        read_both_polling(std::move(out_r), std::move(err_r), result.out, result.err);
        result.exit_code = wait_exit_code(pid);
        return result;
    }
    result.err = read_to_end(std::move(err_r));
    // The output is complete, and `result` free to be returned, only after the join.
    stdout_reader.join();
    // Both pipes have ended; only now wait for the child.
    result.exit_code = wait_exit_code(pid);
    return result;
}

Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, const EnvPairs& env,
                                     EnvMode mode, int pass_fd) {
    auto resolved = resolve_program(program);
    if (!resolved) return err("program not found: " + program.string());
    UniqueFd status_r, status_w;
    if (!make_pipe(status_r, status_w))
        return err(std::string("pipe failed: ") + std::strerror(errno));
    UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null_fd.get() < 0)
        return err(std::string("open /dev/null failed: ") + std::strerror(errno));

    CVector argv = build_argv(program, args);
    CVector envp = build_env(env, mode);
    std::string path = resolved->string();
    char** argv_p = argv.data();
    char** envp_p = envp.data();

    // Double fork: the intermediate process exits at once and is reaped
    // here, so the program is adopted by init (or the nearest subreaper) and
    // never lingers as a zombie of a long-lived caller.
    pid_t mid = ::fork();
    if (mid < 0) return err(std::string("fork failed: ") + std::strerror(errno));
    if (mid == 0) {
        pid_t child = ::fork();
        // The intermediate process reports a failed second fork itself, since no other process
        // would.
        if (child < 0) child_fail(status_w.get(), errno);
        if (child == 0) {
            ::setsid();
            exec_child(null_fd.get(), null_fd.get(), null_fd.get(), status_w.get(), path.c_str(),
                       argv_p, envp_p, pass_fd);
        }
        report(status_w.get(), kTagPid, static_cast<std::int32_t>(child));
        ::_exit(0);
    }
    // Both processes have their own copies by now; this one must close its write end or the read
    // below would never end.
    status_w.reset();
    null_fd.reset();
    // Waiting before reading is fine: the intermediate's short record fits in the empty pipe, so
    // it can exit without a reader.
    wait_exit_code(mid);
    StatusReport status = read_status(std::move(status_r));
    // Checked before the pid, because the intermediate reports a pid even when the exec in that
    // process fails afterwards.
    if (status.exec_error != 0) {
        return err(std::string("exec failed: ") + std::strerror(status.exec_error));
    }
    // No error and no pid record: the pid still has its initial -1.
    if (status.pid <= 0) return err("fork failed");
    return static_cast<std::uint32_t>(status.pid);
}

Result<int> run_inherit_stdio(const std::filesystem::path& program,
                              const std::vector<std::string>& args, const EnvPairs& env,
                              EnvMode mode) {
    auto resolved = resolve_program(program);
    if (!resolved) return err("program not found: " + program.string());
    UniqueFd status_r, status_w;
    if (!make_pipe(status_r, status_w))
        return err(std::string("pipe failed: ") + std::strerror(errno));

    CVector argv = build_argv(program, args);
    CVector envp = build_env(env, mode);
    std::string path = resolved->string();
    char** argv_p = argv.data();
    char** envp_p = envp.data();

    pid_t pid = ::fork();
    if (pid < 0) return err(std::string("fork failed: ") + std::strerror(errno));
    // The program gets the caller's own standard streams; one that the caller has closed is
    // replaced by the null device in exec_child.
    if (pid == 0) exec_child(0, 1, 2, status_w.get(), path.c_str(), argv_p, envp_p);
    status_w.reset();
    StatusReport status = read_status(std::move(status_r));
    // The wait comes before the error test so that a child whose exec failed is reaped as well.
    int code = wait_exit_code(pid);
    if (status.exec_error != 0) {
        return err(std::string("exec failed: ") + std::strerror(status.exec_error));
    }
    // A program ended by a signal is still a success of this call, with -1 as its code.
    return code;
}

}  // namespace rook::platform
