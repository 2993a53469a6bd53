#pragma once
// The error of every tracked-store operation, the conversion of git runner
// failures into it, and the store's id rule.

#include <string>
#include <string_view>
#include <system_error>

#include "common/tracked/git.h"

namespace rook {

struct TrackedError {
    enum class Kind { GitUnavailable, GitFailed, Io, InvalidId, WorktreeFailed, InvalidTrigger };

    Kind kind = Kind::GitUnavailable;
    std::string text;    // GitFailed, InvalidId, WorktreeFailed, InvalidTrigger
    std::error_code io;  // Io

    static TrackedError git_unavailable() { return {Kind::GitUnavailable, {}, {}}; }
    static TrackedError git_failed(std::string t) { return {Kind::GitFailed, std::move(t), {}}; }
    static TrackedError io_error(std::error_code ec) { return {Kind::Io, {}, ec}; }
    static TrackedError invalid_id(std::string id) { return {Kind::InvalidId, std::move(id), {}}; }
    static TrackedError worktree_failed(std::string t) {
        return {Kind::WorktreeFailed, std::move(t), {}};
    }
    static TrackedError invalid_trigger(std::string t) {
        return {Kind::InvalidTrigger, std::move(t), {}};
    }

    // The texts the program prints inside its own warnings, e.g.
    // "git failed: {}" or "invalid id: {} (must match [A-Za-z0-9_-]+)".
    std::string display() const;
    // Diagnostic form: the variant name and its value in parentheses, a
    // text value quoted and escaped, e.g. GitFailed("git timed out").
    std::string debug() const;
};

// The store's id rule: not empty, only ASCII letters, digits, '-' and '_'.
// No length limit.
bool validate_id_chars(std::string_view id);

// SpawnFailed -> GitUnavailable (the first time in the process, also the
// "git unavailable" warning line), TimedOut -> GitFailed "git timed out",
// NonZeroExit -> GitFailed with git's error text, Io -> Io.
TrackedError tracked_error_from_git(const GitError& e);

// Prints the store's git-unavailable warning unless this process already
// has (one atomic flag shared by every conversion site).
void warn_git_unavailable_once();

}  // namespace rook
