#pragma once
// Children that run in a process group of their own, so that a watchdog can
// end the child together with everything it started (kill of the whole
// group), and that are reaped only when the caller says so, so that the
// group id cannot be reused by an unrelated process while it may still be
// signalled.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook::platform {

struct GroupSpawnSpec {
    std::string program;                 // looked up on PATH when it holds no '/'
    std::vector<std::string> args;       // argv[1..], passed whole, no shell
    bool pipe_stdin = false;             // otherwise standard input is /dev/null
    bool capture_stderr = true;          // otherwise standard error is /dev/null
    std::vector<std::string> unset_env;  // removed from the child's environment
    std::vector<std::pair<std::string, std::string>> set_env;  // set on top (after unset_env)
    std::string cwd;  // working directory; empty: the caller's
    // run_in_own_group only: how long the whole run may take; past it the
    // child's process group is killed. None: no limit.
    std::optional<std::chrono::milliseconds> time_limit;
    // run_in_own_group only: called with the child's pid (its group id) once
    // it has started, before its input is written; for a caller that records
    // the group so that a later process can end it should this one die.
    std::function<void(int pid)> on_start;
};

// A started child. Its pid is also its process group id. The pipe ends are
// owned by the caller (close_fd); -1 when not piped.
struct GroupChild {
    int pid = -1;
    int stdin_fd = -1;
    int stdout_fd = -1;
    int stderr_fd = -1;
};

// Starts the child in a new process group (setpgid in the child before
// exec), with its standard output piped and no descriptor of this process
// beyond the pipes and /dev/null. Exec failures (program missing, not
// executable) are reported here.
Result<GroupChild, std::error_code> spawn_in_own_group(const GroupSpawnSpec& spec);

// Writes all of `bytes` to `fd` with SIGPIPE suppressed for this thread.
// Errors are returned, never raised as signals.
std::error_code write_all_no_sigpipe(int fd, std::string_view bytes);

// Reads `out_fd` and `err_fd` (either may be -1) to their end, both at once
// so that neither pipe can fill up. Stops early, returning what was read,
// once `give_up_after` has passed and `may_give_up()` is true (output held
// open by a process that left the group must not block the caller).
struct DrainResult {
    std::string out;
    std::string err;
    std::error_code error;  // a read or poll failure
};
DrainResult drain_pipes(int out_fd, int err_fd, std::chrono::steady_clock::time_point give_up_after,
                        const std::function<bool()>& may_give_up);

// Writes `input` to `stdin_fd` while reading `out_fd` and `err_fd` to their
// end, all three at once, so that a child that answers before it has read
// its input can never block on a full pipe while the caller blocks on its
// standard input. `stdin_fd` is closed (and set to -1) once the input is
// written or the child stops reading; a failed write is reported in
// `write_error` and the reading goes on. It returns early, with
// `deadline_passed`, once `deadline` has passed.
struct FeedResult {
    std::string out;
    std::string err;
    std::error_code write_error;
    std::error_code read_error;
    bool deadline_passed = false;
};
FeedResult feed_and_drain(
    int& stdin_fd, std::string_view input, int out_fd, int err_fd,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// Waits until the child has ended WITHOUT reaping it: it stays a zombie, so
// its pid and group id stay reserved until reap_child.
std::error_code wait_exit_keep_zombie(int pid);

// Reaps the child; returns its exit code, or 128 + the signal that ended it.
Result<int, std::error_code> reap_child(int pid);

// One whole run of a child in its own group: started with its standard
// input piped, fed `input` while both outputs are drained
// (feed_and_drain), its pipes closed, then waited for and reaped. With a
// `time_limit`, a run still going (or whose output is still held open) when
// it passes has its whole process group killed and `timed_out` set; the
// output read until then is kept. The error: the child could not be started.
struct GroupRun {
    bool waited = false;  // false: waiting for or reaping it failed (wait_error)
    bool timed_out = false;
    int exit_code = -1;   // as reap_child gives it
    std::string out;
    std::string err;
    std::error_code write_error;  // feeding standard input failed part way
    std::error_code wait_error;
};
Result<GroupRun, std::error_code> run_in_own_group(GroupSpawnSpec spec, std::string_view input);

// Makes this process answer SIGTERM by ending the children it runs in
// groups of their own first: every group child started by
// spawn_in_own_group and not yet reaped gets SIGTERM, its leader up to
// `grace` to end, then SIGKILL goes to what is left of its group; then this
// process ends by SIGTERM's default action. For a long-lived process (the
// psyche wrapper) whose children would otherwise outlive it when it is
// stopped. `grace` should stay below the stopper's own grace before SIGKILL.
void end_child_groups_on_sigterm(std::chrono::milliseconds grace);

// SIGKILL to every process of group `pgid`. Refuses 0, 1 and values above
// INT_MAX (which would name this process's own group or every process).
bool kill_process_group(long long pgid);

void close_fd(int& fd);

}  // namespace rook::platform
