#pragma once
// The git runner of the tracked store, the provenance stamp and the doctor.
//
// Every run with a time-out owns one watchdog thread. git starts in a
// process group of its own; when the time-out passes the watchdog kills the
// whole group (git and anything git started), and the child is reaped only
// after the watchdog has been joined, so the group id it signals can never
// name another process. git is started without a shell, with its arguments
// passed whole, and without the variables that would point it at some other
// repository than the one named on its command line.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace rook {

// Time-outs chosen by the callers: probes, queries, prunes, seals,
// amendments and fork commits use the short one; creating the seed, adding
// worktrees and migration commits the long one. When ROOK_GIT_TIMEOUT_SCALE
// holds a whole number from 1 to 100, every time-out of the runner is
// multiplied by it (for slow or heavily loaded machines, test runs among
// them); otherwise they apply as given.
inline constexpr std::chrono::milliseconds kGitQuickTimeout{500};
inline constexpr std::chrono::milliseconds kGitCreateTimeout{2000};

// The error of run_git_timeout.
struct GitError {
    enum class Kind { SpawnFailed, TimedOut, NonZeroExit, Io };

    Kind kind = Kind::SpawnFailed;
    // NonZeroExit: git's whole standard error, untrimmed; when that is blank
    // (git says why on standard output, as a commit with nothing to commit
    // does), its standard output; when both are blank, "exit code N". Never
    // blank.
    std::string stderr_text;
    std::error_code io;       // Io

    static GitError spawn_failed() { return {Kind::SpawnFailed, {}, {}}; }
    static GitError timed_out() { return {Kind::TimedOut, {}, {}}; }
    static GitError non_zero_exit(std::string text) {
        return {Kind::NonZeroExit, std::move(text), {}};
    }
    static GitError io_error(std::error_code ec) { return {Kind::Io, {}, ec}; }

    // "git: spawn failed (binary missing?)", "git: timed out",
    // "git: nonzero exit: {trimmed stderr}", "git: io error: {error}".
    std::string display() const;
};

// Runs git with exactly `args`. With `input` (an empty text counts), its
// bytes go to git's standard input, which is then closed; otherwise standard
// input is the null device. Result: standard output decoded as UTF-8 (bad
// sequences replaced) and trimmed, on exit code 0.
Result<std::string, GitError> run_git_timeout(const std::vector<std::string>& args,
                                              const std::optional<std::string>& input,
                                              std::chrono::nanoseconds timeout);
// The same run with git's standard output kept as git wrote it (decoded
// the same way, not trimmed): for output whose leading blank means
// something, as the first status letter of `git status --porcelain` does.
Result<std::string, GitError> run_git_timeout_untrimmed(const std::vector<std::string>& args,
                                                        const std::optional<std::string>& input,
                                                        std::chrono::nanoseconds timeout);

// Runs "git -C <dir> <args...>" under a 500 ms watchdog, standard error and
// input discarded. The trimmed standard output on exit code 0 when it is
// valid UTF-8 (possibly empty); nothing otherwise.
std::optional<std::string> git_output(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args);

// The same run, telling why it gave nothing: output that is not UTF-8
// counts as NonZeroExit with the text "output is not valid UTF-8".
Result<std::string, GitError> git_query(const std::filesystem::path& dir,
                                        const std::vector<std::string>& args);

// "git -C <dir> symbolic-ref --short -q HEAD", without a time-out: the
// branch name, or the empty text (detached HEAD, no repository, no git).
std::string head_branch_or_empty(const std::filesystem::path& dir);

// The machine name: COMPUTERNAME when set and not empty (unchanged), else
// the system host name trimmed, else "unknown". Never empty.
std::string hostname();

// Commits reachable from HEAD but not from `sha` in `dir`; nothing when git
// gives no decimal count (no repository, unknown sha, time-out).
std::optional<std::uint64_t> commits_since(const std::filesystem::path& dir, std::string_view sha);
// Commits of the upstream branch not in HEAD; nothing without an upstream.
std::optional<std::uint64_t> commits_unpulled(const std::filesystem::path& dir);
// The same two counts in the current directory ("." when it cannot be read).
std::optional<std::uint64_t> commits_since_cwd(std::string_view sha);
std::optional<std::uint64_t> commits_unpulled_cwd();

// A path as text for a git argument; bytes that are not UTF-8 become U+FFFD.
std::string git_path_arg(const std::filesystem::path& path);

// The current directory, or "." when it cannot be read.
std::filesystem::path current_dir_or_dot();

}  // namespace rook
