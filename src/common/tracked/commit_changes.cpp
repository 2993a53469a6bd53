/*
 * Finds what differs from HEAD in an agent's worktree and commits it in one go. The worktree is
 * made sure of first, then locked, and the lock is held over both the listing and the commit, so
 * the files committed are those listed under the same hold. The sessions log is only reported, not
 * committed.
 */
#include "common/tracked/commit_changes.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/tracked/commit.h"
#include "common/tracked/git.h"
#include "common/tracked/seed.h"
#include "common/tracked/sessions.h"
#include "platform/dir_lock.h"

namespace rook {

std::vector<std::string> changed_context_files(std::string_view listing) {
    std::vector<std::string> files;
    std::size_t at = 0;
    while (at < listing.size()) {
        std::size_t end = listing.find('\0', at);
        // The last entry may lack its NUL; it then runs to the end of the listing, and the next
        // position lies past the end and stops the loop.
        if (end == std::string_view::npos) end = listing.size();
        std::string path(listing.substr(at, end - at));
        at = end + 1;
        // Compared as a whole path, so a file of that name in a subdirectory is kept.
        if (path.empty() || path == kSessionsLogName) continue;
        if (std::find(files.begin(), files.end(), path) == files.end()) {
            files.push_back(std::move(path));
        }
    }
    return files;
}

Result<ContextCommit, TrackedError> commit_context_changes(std::string_view agent_id,
                                                           std::string_view body) {
    auto wt = ensure_agent_worktree(agent_id);
    if (!wt) return err_of(wt.error());
    platform::DirLock lock(wt.value(), kWorktreeLockWait);
    if (!lock.locked()) return err_of(TrackedError::io_error(lock.error()));
    // Changed, removed (listed by both -m and -d) and new files, by name.
    auto listed = run_git_timeout({"-C", git_path_arg(wt.value()), "ls-files", "-z", "-m", "-d",
                                   "-o", "--exclude-standard"},
                                  std::nullopt, kGitQuickTimeout);
    if (!listed) return err_of(tracked_error_from_git(listed.error()));
    ContextCommit done;
    done.files = changed_context_files(listed.value());
    const std::string log_entry = std::string(kSessionsLogName) + '\0';
    // The name must fill a whole entry, at the start or after a NUL, so "old-sessions.log" does
    // not match.
    done.sessions_log_waits = listed.value().starts_with(log_entry) ||
                              listed.value().find('\0' + log_entry) != std::string::npos;
    // git commit fails when nothing has changed, so this case returns early as a success;
    // sessions_log_waits may still be true.
    if (done.files.empty()) return done;
    const std::string subject = compose_commit_subject("context-save", agent_id, "live_context", body);
    if (auto committed = commit_agent_payload(wt.value(), done.files, subject); !committed) {
        return err_of(committed.error());
    }
    return done;
}

}  // namespace rook
