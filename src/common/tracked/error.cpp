/*
 * Gives tracked-store errors their two text forms, checks ids, and converts git runner failures.
 * The conversion also prints a warning when git could not be started, and one process-wide flag
 * keeps that to a single time however many operations fail.
 */
#include "common/tracked/error.h"

#include <atomic>
#include <cstdio>

#include "common/base/escape.h"

namespace rook {

namespace {

std::atomic<bool> g_git_warned{false};

}  // namespace

std::string TrackedError::display() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return "git unavailable \xE2\x80\x94 tracked-dir not versioned";
        case Kind::GitFailed:
            return "git failed: " + text;
        case Kind::Io:
            return "io error: " + io.message();
        case Kind::InvalidId:
            return "invalid id: " + text + " (must match [A-Za-z0-9_-]+)";
        case Kind::WorktreeFailed:
            return "worktree add failed: " + text;
        case Kind::InvalidTrigger:
            return "invalid trigger: " + text + " (must be one of boot|pulse|commune|signoff)";
    }
    // Reached only for a kind outside the enumeration, as every named one returns above.
    return {};
}

std::string TrackedError::debug() const {
    switch (kind) {
        case Kind::GitUnavailable:
            return "GitUnavailable";
        case Kind::GitFailed:
            return "GitFailed(" + debug_quote(text) + ")";
        case Kind::Io:
            // An error code made from ENOENT in the generic category reads Io(generic:2 ...), with
            // the quoted message last.
            return "Io(" + std::string(io.category().name()) + ":" + std::to_string(io.value()) +
                   " " + debug_quote(io.message()) + ")";
        case Kind::InvalidId:
            return "InvalidId(" + debug_quote(text) + ")";
        case Kind::WorktreeFailed:
            return "WorktreeFailed(" + debug_quote(text) + ")";
        case Kind::InvalidTrigger:
            return "InvalidTrigger(" + debug_quote(text) + ")";
    }
    return {};
}

bool validate_id_chars(std::string_view id) {
    // The loop below would accept an empty id, as it has no character to reject.
    if (id.empty()) return false;
    for (char c : id) {
        // Plain ranges keep the rule independent of the locale, and the bytes of non-ASCII UTF-8
        // characters fall outside them.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

void warn_git_unavailable_once() {
    // exchange sets the flag and returns its old value in one step, so of several threads arriving
    // together just one prints.
    if (g_git_warned.exchange(true)) return;
    std::fputs(
        "WARNING: git unavailable \xE2\x80\x94 tracked-dir not versioned (commune/signoff still "
        "functional)\n",
        stderr);
    std::fflush(stderr);
}

TrackedError tracked_error_from_git(const GitError& e) {
    switch (e.kind) {
        case GitError::Kind::SpawnFailed:
            warn_git_unavailable_once();
            return TrackedError::git_unavailable();
        case GitError::Kind::TimedOut:
            return TrackedError::git_failed("git timed out");
        case GitError::Kind::NonZeroExit:
            // For runs made through git.cpp this text is never blank: it falls back to standard
            // output, then to the exit code.
            return TrackedError::git_failed(e.stderr_text);
        case GitError::Kind::Io:
            return TrackedError::io_error(e.io);
    }
    return TrackedError::git_unavailable();
}

}  // namespace rook
