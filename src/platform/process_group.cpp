/*
 * Starts children as leaders of their own process groups, exchanges data with them over pipes, and
 * ends and reaps them. run_in_own_group walks the whole path: spawn, feed and drain, kill on a
 * passed deadline, wait without reaping, then reap. That order matters because the child's pid is
 * also its group id, which stays reserved while the child is unreaped. The SIGTERM handler shares
 * the table of live groups with this path: a spawn fills a slot and reap_child empties it. Pipe
 * ends move from SpawnScratch to GroupChild, and whoever receives that closes them.
 */
#include "platform/process_group.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/file_io.h"

extern char** environ;

namespace rook::platform {

namespace {

bool env_name_is(const char* entry, const std::string& name) {
    // strncmp stops at the NUL of a shorter entry, so the index is reached only when the entry is
    // at least as long as the name. "AB" matches "AB=1" but not "ABC=1".
    return std::strncmp(entry, name.c_str(), name.size()) == 0 && entry[name.size()] == '=';
}

// The caller's environment without the `unset` names and the names that
// `set` gives, then the `set` entries (their text kept in `storage`).
std::vector<char*> child_environment(const std::vector<std::string>& unset,
                                     const std::vector<std::pair<std::string, std::string>>& set,
                                     std::vector<std::string>& storage) {
    std::vector<char*> envp;
    // environ itself can be null, for instance after clearenv, hence the test before the
    // dereference.
    for (char** e = environ; e && *e; ++e) {
        bool drop = false;
        for (const auto& name : unset) {
            if (env_name_is(*e, name)) {
                drop = true;
                break;
            }
        }
        // An inherited entry for a name that is about to be set must go, or the child would find
        // the name twice.
        for (const auto& [name, value] : set) {
            if (env_name_is(*e, name)) {
                drop = true;
                break;
            }
        }
        if (!drop) envp.push_back(*e);
    }
    storage.clear();
    storage.reserve(set.size());
    for (const auto& [name, value] : set) storage.push_back(name + "=" + value);
    // Pointers are taken only after the last push_back, since a growing vector may move its
    // strings. The storage has to outlive the returned array, whose other entries still point into
    // this process's environment.
    for (auto& entry : storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    return envp;
}

// Owns the descriptors and spawn attributes of one start attempt.
struct SpawnScratch {
    // -1 marks an end that was never opened or has been handed over, and close_fd passes over it.
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attr{};
    bool actions_ready = false;
    bool attr_ready = false;

    ~SpawnScratch() {
        for (int* p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
        // Destroying an object whose init did not succeed is undefined, so each has its own flag.
        if (actions_ready) posix_spawn_file_actions_destroy(&actions);
        if (attr_ready) posix_spawnattr_destroy(&attr);
    }
};

// The group children started here and not yet reaped, for the SIGTERM
// handler of end_child_groups_on_sigterm: each slot holds a child's pid (its
// group id) or 0. While a child is unreaped its group id cannot be reused,
// so signalling a group found here never reaches another process's group.
constexpr std::size_t kGroupSlots = 16;
// Atomics, because the handler can interrupt any thread midway and must read the slots without
// taking a lock.
std::atomic<int> g_live_groups[kGroupSlots];
std::atomic<long> g_term_grace_ms{0};

// When all 16 slots are taken the pid goes unrecorded: the child runs as usual, but the SIGTERM
// handler does not signal its group.
void note_group(int pid) {
    for (auto& slot : g_live_groups) {
        // A failed exchange overwrites this with the slot's content, so it is set afresh for each
        // slot.
        int expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

void forget_group(int pid) {
    for (auto& slot : g_live_groups) {
        int expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

long elapsed_ms(const timespec& since) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond part may be negative and still sums correctly: from 1.9 s to 2.1 s gives 1000
    // - 800 = 200.
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// Async-signal-safe throughout: SIGTERM to every live child group, a grace
// for their leaders to end, SIGKILL to what is left of the groups, then the
// signal's default action for this process.
void end_groups_then_die(int sig) {
    const int saved_errno = errno;
    for (auto& slot : g_live_groups) {
        // Negating 1 would address every process this one may signal, and 0 its own group, so both
        // are passed over.
        if (int g = slot.load(); g > 1) ::kill(-g, SIGTERM);
    }
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const long grace = g_term_grace_ms.load();
    // A grace of 0 skips the loop and goes straight to SIGKILL.
    while (elapsed_ms(start) < grace) {
        bool leader_left = false;
        for (auto& slot : g_live_groups) {
            const int g = slot.load();
            if (g <= 1) continue;
            siginfo_t info{};
            // With WNOHANG, a zero si_pid means the leader is still running. WNOWAIT leaves an
            // ended leader as a zombie, so its group id stays reserved for the SIGKILL below.
            if (::waitid(P_PID, static_cast<id_t>(g), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == 0) {
                leader_left = true;
            }
        }
        if (!leader_left) break;
        const timespec pause{0, 20 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    for (auto& slot : g_live_groups) {
        // Groups whose leader has ended are signalled too, because other members may have outlived
        // it.
        if (int g = slot.load(); g > 1) ::kill(-g, SIGKILL);
    }
    ::signal(sig, SIG_DFL);
    // The signal is blocked while its handler runs, so the raise below stays pending until the
    // handler returns; the default action then ends the process.
    errno = saved_errno;
    ::raise(sig);
}

int add_null(posix_spawn_file_actions_t* fa, int fd, int flags) {
    return posix_spawn_file_actions_addopen(fa, fd, "/dev/null", flags, 0);
}

}  // namespace

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    // Resetting to -1 makes a second close harmless; otherwise it could hit an unrelated
    // descriptor that got the same number.
    fd = -1;
}

Result<GroupChild, std::error_code> spawn_in_own_group(const GroupSpawnSpec& spec) {
    SpawnScratch s;
    // Close-on-exec keeps these ends out of children that other threads start meanwhile. An early
    // return leaves whatever is already open to the destructor.
    if (::pipe2(s.out, O_CLOEXEC) != 0) return err_of(last_error());
    if (spec.capture_stderr && ::pipe2(s.err, O_CLOEXEC) != 0) return err_of(last_error());
    if (spec.pipe_stdin && ::pipe2(s.in, O_CLOEXEC) != 0) return err_of(last_error());

    if (int rc = posix_spawn_file_actions_init(&s.actions); rc != 0)
        return err_of(std::error_code(rc, std::generic_category()));
    s.actions_ready = true;
    auto* fa = &s.actions;
    int rc = spec.pipe_stdin ? posix_spawn_file_actions_adddup2(fa, s.in[0], 0)
                             : add_null(fa, 0, O_RDONLY);
    // The copy made by dup2 does not inherit close-on-exec, so the standard streams survive the
    // exec while the original pipe ends do not.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(fa, s.out[1], 1);
    if (rc == 0) {
        rc = spec.capture_stderr ? posix_spawn_file_actions_adddup2(fa, s.err[1], 2)
                                 : add_null(fa, 2, O_WRONLY);
    }
    if (rc == 0 && !spec.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(fa, spec.cwd.c_str());
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Nothing of this process but the three standard streams reaches git.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(fa, 3);
#endif
    if (rc != 0) return err_of(std::error_code(rc, std::generic_category()));

    if (int arc = posix_spawnattr_init(&s.attr); arc != 0)
        return err_of(std::error_code(arc, std::generic_category()));
    s.attr_ready = true;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // An attribute set below takes effect only when its flag is named here.
    posix_spawnattr_setflags(
        &s.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&s.attr, 0);  // a new group led by the child
    // A blocked mask and ignored signals would both pass through exec. The child starts with
    // nothing blocked and default actions, whatever the calling thread had set.
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);

    std::vector<std::string> argv_s;
    argv_s.reserve(spec.args.size() + 1);
    argv_s.push_back(spec.program);
    argv_s.insert(argv_s.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // argv points into argv_s, which is complete by now and must stay unchanged until the spawn
    // returns.
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    auto envp = child_environment(spec.unset_env, spec.set_env, env_storage);

    pid_t pid = -1;
    // The posix_spawn family returns the error number instead of setting errno, so rc itself
    // becomes the error.
    rc = posix_spawnp(&pid, spec.program.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
    if (rc != 0) return err_of(std::error_code(rc, std::generic_category()));

    note_group(pid);
    GroupChild child;
    child.pid = pid;
    child.stdout_fd = s.out[0];
    // Each end handed over is cleared here, or ~SpawnScratch would close it under the caller. A
    // pipe that was not requested passes on its -1. The child's ends must close in this process,
    // since a write end left open here would keep the readers from ever seeing end of file.
    s.out[0] = -1;
    child.stderr_fd = s.err[0];
    s.err[0] = -1;
    child.stdin_fd = s.in[1];
    s.in[1] = -1;
    return child;  // the child's ends are closed by ~SpawnScratch
}

std::error_code write_all_no_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. While
    // it is blocked, the write just fails with EPIPE.
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    std::error_code result;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            result = last_error();
            break;
        }
        // A write may take only part: of 6 bytes with 4 written, the last 2 go out in the next
        // round.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (result == std::errc::broken_pipe) {
        // Consume the SIGPIPE this thread raised before unblocking it.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    // Restores the caller's own mask rather than unblocking, so a thread that already had SIGPIPE
    // blocked keeps it so.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return result;
}

// Writes and reads in one poll loop, because sending all input first could hang: the child blocks
// on a full output pipe while this side blocks on a full input pipe. stdin_fd is closed and set to
// -1 in here; the two output descriptors stay open for the caller.
FeedResult feed_and_drain(int& stdin_fd, std::string_view input, int out_fd, int err_fd,
                          std::chrono::steady_clock::time_point deadline) {
    FeedResult r;
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    bool broke = false;

    if (stdin_fd >= 0) {
        // With nothing to send, closing at once gives the child its end of file.
        if (input.empty()) {
            close_fd(stdin_fd);
        } else {
            int flags = ::fcntl(stdin_fd, F_GETFL);
            // A blocking write larger than the free pipe space would stall the loop, and with it
            // the draining and the deadline.
            if (flags >= 0) ::fcntl(stdin_fd, F_SETFL, flags | O_NONBLOCK);
        }
    }
    int fds_open[2] = {out_fd, err_fd};
    std::string* sinks[2] = {&r.out, &r.err};
    char buf[16384];
    while (stdin_fd >= 0 || fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd pfd[3];
        int idx[3];
        nfds_t n = 0;
        // Only open streams are polled, so idx maps a poll slot back to its stream: 0 for out, 1
        // for err, 2 for stdin. With out at its end, slot 0 may be err.
        for (int i = 0; i < 2; ++i) {
            if (fds_open[i] < 0) continue;
            pfd[n] = {fds_open[i], POLLIN, 0};
            idx[n++] = i;
        }
        if (stdin_fd >= 0) {
            pfd[n] = {stdin_fd, POLLOUT, 0};
            idx[n++] = 2;
        }
        int wait_ms = -1;
        if (deadline != std::chrono::steady_clock::time_point::max()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) {
                r.deadline_passed = true;
                close_fd(stdin_fd);
                break;
            }
            // The cast rounds down, so 0.4 ms left would become a wait of 0 and a busy loop;
            // adding 1 sleeps just past the deadline instead.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        int ready = ::poll(pfd, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            r.read_error = last_error();
            close_fd(stdin_fd);
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            // Hang-up and error bits count as well; the read or write that follows then reports
            // the end or the error.
            if (pfd[k].revents == 0) continue;
            int i = idx[k];
            if (i == 2) {
                ssize_t put = ::write(stdin_fd, input.data(), input.size());
                if (put >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(put));
                    // Closing after the last byte is what tells the child that its input is
                    // complete.
                    if (input.empty()) close_fd(stdin_fd);
                } else if (errno != EINTR && errno != EAGAIN) {
                    // A child may stop reading early and still print a result, so a failed write
                    // only ends the feeding while the draining goes on.
                    r.write_error = last_error();
                    broke = broke || errno == EPIPE;
                    close_fd(stdin_fd);
                }
                continue;
            }
            ssize_t got = ::read(fds_open[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (got < 0) r.read_error = last_error();
                fds_open[i] = -1;  // end of this stream; the caller closes it
            }
        }
    }
    if (broke) {
        // Consume the SIGPIPE this thread raised before unblocking it.
        timespec zero{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &zero) == SIGPIPE) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return r;
}

// Reads both pipes to their end. may_give_up is first asked once give_up_after has passed, and
// ends the loop when it returns true; text read until then is kept.
DrainResult drain_pipes(int out_fd, int err_fd, std::chrono::steady_clock::time_point give_up_after,
                        const std::function<bool()>& may_give_up) {
    DrainResult r;
    int fds_open[2] = {out_fd, err_fd};
    std::string* sinks[2] = {&r.out, &r.err};
    char buf[8192];
    while (fds_open[0] >= 0 || fds_open[1] >= 0) {
        pollfd pfd[2];
        int idx[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i) {
            if (fds_open[i] < 0) continue;
            pfd[n] = {fds_open[i], POLLIN, 0};
            idx[n++] = i;
        }
        auto now = std::chrono::steady_clock::now();
        int wait_ms = 100;
        if (now < give_up_after) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up_after - now);
            // The wait is at most 100 ms, so the clock and later may_give_up are looked at again
            // even when the pipes are silent: 40 ms left waits 41, 250 ms left waits 100.
            wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 100));
        } else if (may_give_up()) {
            break;
        }
        int ready = ::poll(pfd, n, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            r.error = last_error();
            break;
        }
        for (nfds_t k = 0; k < n; ++k) {
            if (pfd[k].revents == 0) continue;
            int i = idx[k];
            ssize_t got = ::read(fds_open[i], buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (got < 0) r.error = last_error();
                fds_open[i] = -1;  // end of this stream; the caller closes it
            }
        }
    }
    return r;
}

std::error_code wait_exit_keep_zombie(int pid) {
    siginfo_t info{};
    // WNOWAIT reports the exit but leaves the zombie, so the pid and group id stay reserved until
    // reap_child.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) return last_error();
    }
    return {};
}

Result<int, std::error_code> reap_child(int pid) {
    // The slot is emptied before waitpid, because the id may be reused as soon as the child is
    // reaped and the handler must not find it then.
    forget_group(pid);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return err_of(last_error());
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell's convention: a child ended by SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

Result<GroupRun, std::error_code> run_in_own_group(GroupSpawnSpec spec, std::string_view input) {
    // Forced on, so that even empty input gives the child a pipe that is closed at once.
    spec.pipe_stdin = true;
    auto child = spawn_in_own_group(spec);
    if (!child) return err_of(child.error());
    GroupChild c = child.value();
    // Runs before any input is sent and before the deadline is computed, so its own duration does
    // not count against the time limit.
    if (spec.on_start) spec.on_start(c.pid);
    const auto deadline = spec.time_limit
                              ? std::chrono::steady_clock::now() + *spec.time_limit
                              : std::chrono::steady_clock::time_point::max();
    FeedResult fed = feed_and_drain(c.stdin_fd, input, c.stdout_fd, c.stderr_fd, deadline);
    GroupRun run;
    if (fed.deadline_passed) {
        // The child is still unreaped, so its group id cannot have been
        // taken by another process. Whatever still holds the pipes after
        // the kill left the group; a short read gives it up.
        run.timed_out = true;
        (void)kill_process_group(c.pid);
        // Collects what was still in the pipes when the group was killed. The callback agrees at
        // once, so only the two seconds bound this read.
        DrainResult rest = drain_pipes(c.stdout_fd, c.stderr_fd,
                                       std::chrono::steady_clock::now() + std::chrono::seconds(2),
                                       [] { return true; });
        fed.out += rest.out;
        fed.err += rest.err;
    }
    // The read ends are closed before the wait: should reading have stopped on an error, a child
    // still writing gets a broken pipe instead of blocking on a full one.
    close_fd(c.stdin_fd);
    close_fd(c.stdout_fd);
    close_fd(c.stderr_fd);
    run.out = std::move(fed.out);
    run.err = std::move(fed.err);
    run.write_error = fed.write_error;
    if (auto ec = wait_exit_keep_zombie(c.pid)) {
        run.wait_error = ec;
        return run;
    }
    auto code = reap_child(c.pid);
    if (!code) {
        run.wait_error = code.error();
        return run;
    }
    // Set only after a successful reap; on the earlier returns wait_error holds the reason and
    // exit_code has not been filled in.
    run.waited = true;
    run.exit_code = code.value();
    return run;
}

void end_child_groups_on_sigterm(std::chrono::milliseconds grace) {
    // Stored before the handler is installed, so that the first SIGTERM already sees the right
    // grace.
    g_term_grace_ms.store(static_cast<long>(grace.count()));
    struct sigaction action {};
    action.sa_handler = end_groups_then_die;
    // All signals that can be blocked are held back during the handler, so no other handler cuts
    // into the shutdown.
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
}

bool kill_process_group(long long pgid) {
    // kill(-1, ...) would reach every process this one may signal, and a value above INT_MAX would
    // be cut by the cast: 4294967297 would turn into 1.
    if (pgid <= 1 || pgid > INT_MAX) return false;
    return ::kill(-static_cast<pid_t>(pgid), SIGKILL) == 0;
}

}  // namespace rook::platform
