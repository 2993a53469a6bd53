/*
 * Runs git as a child process in its own group and hands back its output or a reason for failure.
 * The public calls fill a RunSpec, and run_git carries it out: it spawns git, starts a watchdog
 * thread when there is a time-out, drains the pipes, waits for the exit, stops the watchdog and
 * only then reaps the child. Store runs drop more environment variables than queries do. The small
 * query functions build on git_output, which turns a failure into an empty optional.
 */
#include "common/tracked/git.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "common/base/fatal.h"
#include "common/base/text.h"
#include "platform/process_group.h"

namespace rook {

namespace {

namespace tt = text;
using Clock = std::chrono::steady_clock;

// Variables that would make git act on another repository, index or object
// store than the one its command line names.
const std::vector<std::string>& repository_env_vars() {
    static const std::vector<std::string> vars = {"GIT_DIR",
                                                  "GIT_WORK_TREE",
                                                  "GIT_INDEX_FILE",
                                                  "GIT_OBJECT_DIRECTORY",
                                                  "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                  "GIT_COMMON_DIR",
                                                  "GIT_NAMESPACE",
                                                  "GIT_PREFIX"};
    return vars;
}

// The store's own runs name every directory explicitly; a ceiling meant for
// the user's repository discovery has no business there.
std::vector<std::string> store_env_vars() {
    // A copy, because the shared list also serves the queries, which keep the ceiling and identity
    // variables.
    auto vars = repository_env_vars();
    vars.push_back("GIT_CEILING_DIRECTORIES");
    // The store commits under its own identity, given on the command line;
    // these variables would override it.
    for (const char* v :
         {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
        vars.push_back(v);
    }
    return vars;
}

// How long reading may go on after the watchdog fired, for output held open
// by a process that escaped the killed group.
constexpr auto kDrainGrace = std::chrono::milliseconds(500);

// The one-shot signal from the runner to its watchdog. `closed` without
// `sent` means the runner went away without signalling.
struct Channel {
    // Guards both flags; the watchdog sleeps on cv and tests them under this lock.
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false;
    bool closed = false;

    void send() {
        std::lock_guard<std::mutex> lock(mu);
        sent = true;
        cv.notify_all();
    }
    void close() {
        std::lock_guard<std::mutex> lock(mu);
        closed = true;
        cv.notify_all();
    }
};

// Closes the channel however the scope is left. After send() this changes nothing, since the
// watchdog looks at sent first.
struct ChannelCloser {
    Channel& ch;
    ~ChannelCloser() { ch.close(); }
};

// Sleeps until the runner signals or the deadline passes. Only sent spares the group: a passed
// deadline and a channel closed without a signal both end in the kill.
void watchdog(Channel& ch, Clock::time_point deadline, std::atomic<bool>& fired, int pgid) {
    std::unique_lock<std::mutex> lock(ch.mu);
    ch.cv.wait_until(lock, deadline, [&] { return ch.sent || ch.closed; });
    if (ch.sent) return;
    // Raised before the kill, so a runner that sees git's pipes end because of it can already read
    // the flag.
    fired.store(true);
    platform::kill_process_group(pgid);
}

struct RunSpec {
    std::vector<std::string> args;
    std::optional<std::string> input;
    bool capture_stderr = true;
    std::optional<std::chrono::nanoseconds> timeout;  // none: wait as long as git runs
    std::vector<std::string> unset_env;
};

// Read in the order started, io, timed_out, exit_code: the exit code tells something only when the
// others show no failure. It stays -1 until the child has been reaped.
struct RunOutcome {
    bool started = false;
    bool timed_out = false;
    std::error_code io;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// ROOK_GIT_TIMEOUT_SCALE: a whole multiplier (1 to 100) for every time-out
// of this module, for slow or heavily loaded machines such as test runs.
// Unset or invalid: 1.
std::chrono::nanoseconds scaled(std::chrono::nanoseconds timeout) {
    const char* v = std::getenv("ROOK_GIT_TIMEOUT_SCALE");
    if (!v) return timeout;
    auto factor = tt::parse_count(v);
    // A factor out of range is ignored, not clamped: 3 turns 500 ms into 1500 ms, while 101 leaves
    // it at 500 ms.
    if (!factor || *factor < 1 || *factor > 100) return timeout;
    return timeout * static_cast<long long>(*factor);
}

[[noreturn]] void watchdog_start_failed(platform::GroupChild& child, const char* what) {
    // The kill comes first, as reaping would otherwise wait for a git that nothing limits any
    // more.
    platform::kill_process_group(child.pid);
    platform::close_fd(child.stdout_fd);
    platform::close_fd(child.stderr_fd);
    (void)platform::reap_child(child.pid);
    stop_command("Failed to start the git watchdog thread", what);
}

RunOutcome run_git(const RunSpec& spec) {
    RunOutcome r;
    platform::GroupSpawnSpec gs;
    gs.program = "git";
    gs.args = spec.args;
    gs.pipe_stdin = spec.input.has_value();
    gs.capture_stderr = spec.capture_stderr;
    gs.unset_env = spec.unset_env;
    auto spawned = platform::spawn_in_own_group(gs);
    // started is still false here, which callers report as SpawnFailed.
    if (!spawned) return r;
    r.started = true;
    platform::GroupChild child = spawned.value();

    if (spec.input) {
        (void)platform::write_all_no_sigpipe(child.stdin_fd, *spec.input);
        // Closing the pipe is what tells git that its input has ended.
        platform::close_fd(child.stdin_fd);
    }

    Channel ch;
    std::atomic<bool> fired{false};
    std::thread dog;
    // Without a time-out there is no watchdog and reading has no limit.
    Clock::time_point give_up = Clock::time_point::max();
    if (spec.timeout) {
        const auto deadline = Clock::now() + scaled(*spec.timeout);
        // The grace is added after scaling: 500 ms with a factor of 3 gives a deadline at 1.5 s
        // and an end of reading at 2 s.
        give_up = deadline + kDrainGrace;
        try {
            dog = std::thread(watchdog, std::ref(ch), deadline, std::ref(fired), child.pid);
        } catch (const std::system_error& e) {
            watchdog_start_failed(child, e.what());
        }
    }
    {
        ChannelCloser closer{ch};
        // Output is read before waiting for the exit, because a git blocked on a full pipe would
        // never exit.
        auto drained = platform::drain_pipes(child.stdout_fd, child.stderr_fd, give_up,
                                             [&] { return fired.load(); });
        platform::close_fd(child.stdout_fd);
        platform::close_fd(child.stderr_fd);
        r.out = std::move(drained.out);
        r.err = std::move(drained.err);
        r.io = drained.error;
        // Wait for the end of git but keep it unreaped while the watchdog
        // may still signal its group.
        if (auto ec = platform::wait_exit_keep_zombie(child.pid); ec && !r.io) r.io = ec;
        ch.send();
    }
    // Joined before the child is reaped: once reaped, its process id may be used again, and a late
    // kill could hit a stranger's group. The thread also holds references to ch and fired, which
    // live in this frame.
    if (dog.joinable()) dog.join();
    // Final now that the watchdog has ended. A run that finished just as the deadline passed may
    // count as timed out even with exit code 0.
    r.timed_out = fired.load();
    auto reaped = platform::reap_child(child.pid);
    if (reaped) {
        r.exit_code = reaped.value();
    } else if (!r.io) {
        // An earlier error from reading or waiting is kept, being nearer to the cause.
        r.io = reaped.error();
    }
    return r;
}

std::vector<std::string> with_dir(const std::filesystem::path& dir,
                                  const std::vector<std::string>& args) {
    // The directory option belongs to git itself and has to stand before the subcommand in args.
    std::vector<std::string> full = {"-C", git_path_arg(dir)};
    full.insert(full.end(), args.begin(), args.end());
    return full;
}

// Why git failed, never blank: its standard error, else its standard
// output, else its exit code.
GitError non_zero_exit_of(const RunOutcome& r) {
    // Standard output matters too: git commit, for one, reports there that there is nothing to
    // commit.
    for (const std::string* said : {&r.err, &r.out}) {
        std::string text = tt::utf8_lossy(*said);
        if (!tt::trim(text).empty()) return GitError::non_zero_exit(std::move(text));
    }
    return GitError::non_zero_exit("exit code " + std::to_string(r.exit_code));
}

// An empty optional means that the run failed or its output is not UTF-8; a good run that printed
// nothing gives an empty string.
std::optional<std::string> valid_trimmed(const RunOutcome& r) {
    if (!r.started || r.io || r.exit_code != 0 || !tt::is_valid_utf8(r.out)) return std::nullopt;
    return std::string(tt::trim(r.out));
}

}  // namespace

std::string GitError::display() const {
    switch (kind) {
        case Kind::SpawnFailed:
            return "git: spawn failed (binary missing?)";
        case Kind::TimedOut:
            return "git: timed out";
        case Kind::NonZeroExit:
            return "git: nonzero exit: " + std::string(tt::trim(stderr_text));
        case Kind::Io:
            return "git: io error: " + io.message();
    }
    return {};
}

Result<std::string, GitError> run_git_timeout_untrimmed(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& input,
                                                        std::chrono::nanoseconds timeout) {
    RunSpec spec;
    spec.args = args;
    spec.input = input;
    spec.timeout = timeout;
    spec.unset_env = store_env_vars();
    RunOutcome r = run_git(spec);
    if (!r.started) return err_of(GitError::spawn_failed());
    if (r.io) return err_of(GitError::io_error(r.io));
    if (r.timed_out) return err_of(GitError::timed_out());
    // Output is converted leniently here, while git_query and git_output refuse output that is not
    // valid UTF-8.
    if (r.exit_code == 0) return tt::utf8_lossy(r.out);
    return err_of(non_zero_exit_of(r));
}

Result<std::string, GitError> run_git_timeout(const std::vector<std::string>& args,
                                              const std::optional<std::string>& input,
                                              std::chrono::nanoseconds timeout) {
    auto out = run_git_timeout_untrimmed(args, input, timeout);
    if (!out) return out;
    // Trims both ends, so a caller to whom outer white space matters needs the untrimmed call.
    return std::string(tt::trim(out.value()));
}

namespace {

RunOutcome run_git_query(const std::filesystem::path& dir, const std::vector<std::string>& args,
                         bool capture_stderr) {
    RunSpec spec;
    spec.args = with_dir(dir, args);
    spec.capture_stderr = capture_stderr;
    spec.timeout = kGitQuickTimeout;
    // Only the variables that redirect git are dropped. A discovery ceiling set by the user still
    // holds, as these queries look for the repository around dir.
    spec.unset_env = repository_env_vars();
    return run_git(spec);
}

}  // namespace

std::optional<std::string> git_output(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args) {
    return valid_trimmed(run_git_query(dir, args, false));
}

Result<std::string, GitError> git_query(const std::filesystem::path& dir,
                                        const std::vector<std::string>& args) {
    const RunOutcome r = run_git_query(dir, args, true);
    if (!r.started) return err_of(GitError::spawn_failed());
    if (r.io) return err_of(GitError::io_error(r.io));
    if (r.timed_out) return err_of(GitError::timed_out());
    if (r.exit_code != 0) return err_of(non_zero_exit_of(r));
    // Reported as NonZeroExit with its own text although git exited with 0, as GitError has no
    // kind for bad output.
    if (!tt::is_valid_utf8(r.out)) return err_of(GitError::non_zero_exit("output is not valid UTF-8"));
    return std::string(tt::trim(r.out));
}

std::string head_branch_or_empty(const std::filesystem::path& dir) {
    RunSpec spec;
    // Reads what HEAD points to, so a branch without commits has a name too. On a detached HEAD
    // git fails quietly and the result is empty. No time-out is set.
    spec.args = with_dir(dir, {"symbolic-ref", "--short", "-q", "HEAD"});
    spec.capture_stderr = false;
    spec.unset_env = repository_env_vars();
    return valid_trimmed(run_git(spec)).value_or(std::string());
}

std::string hostname() {
    if (const char* name = std::getenv("COMPUTERNAME"); name && *name) {
        if (tt::is_valid_utf8(name)) return name;
    }
    char buf[256] = {};
    // The last byte is held back and stays zero, because a name cut to fit may come without a
    // terminator.
    if (::gethostname(buf, sizeof buf - 1) == 0) {
        std::string name(tt::trim(tt::utf8_lossy(buf)));
        if (!name.empty()) return name;
    }
    return "unknown";
}

std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view sha) {
    // The sha comes from a stored file: it must never be read as an option.
    auto out =
        git_output(dir, {"rev-list", "--count", "--end-of-options", std::string(sha) + "..HEAD"});
    if (!out) return std::nullopt;
    return tt::parse_count(*out);
}

std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir) {
    // Counts commits that the upstream has and HEAD lacks, as of the last fetch. Without an
    // upstream git fails, which gives an empty optional and not 0.
    auto out = git_output(dir, {"rev-list", "--count", "HEAD..@{upstream}"});
    if (!out) return std::nullopt;
    return tt::parse_count(*out);
}

std::optional<std::uint64_t> commits_since_cwd(std::string_view sha) {
    return commits_since(current_dir_or_dot(), sha);
}

std::optional<std::uint64_t> commits_unpulled_cwd() {
    return commits_unpulled(current_dir_or_dot());
}

std::string git_path_arg(const std::filesystem::path& path) {
    return tt::utf8_lossy(path.native());
}

std::filesystem::path current_dir_or_dot() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    // The current directory may have been removed; the error code form avoids an exception, and
    // "." leaves the lookup to git.
    if (ec) return ".";
    return cwd;
}

}  // namespace rook
