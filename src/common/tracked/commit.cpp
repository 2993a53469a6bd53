/*
 * Stages files one by one in a worktree, then commits the index with a message made of the subject
 * and the trailers from stamp(). Each step is a separate git run with its own time-out, and a
 * failure after staging began leads through unstage before the git error is converted for the
 * caller. The subject helpers are independent of git and only build text.
 */
#include "common/tracked/commit.h"

#include "common/tracked/git.h"
#include "common/tracked/stamp.h"
#include "common/base/text.h"

namespace rook {

namespace {

namespace tt = text;

// Takes the named files back out of the index (to their HEAD state), so a
// failed call leaves nothing staged. Best effort: its own failure is ignored.
void unstage(const std::string& wt, const std::vector<std::string>& files,
             std::chrono::nanoseconds timeout) {
    // Without this test git would get a reset with no paths, which resets the whole index.
    if (files.empty()) return;
    std::vector<std::string> args = {"-C", wt, "reset", "-q", "--"};
    args.insert(args.end(), files.begin(), files.end());
    (void)run_git_timeout(args, std::nullopt, timeout);
}

}  // namespace

Status<TrackedError> commit_agent_payload_with_timeout(const std::filesystem::path& worktree,
                                                       const std::vector<std::string>& files,
                                                       std::string_view subject,
                                                       std::chrono::nanoseconds timeout) {
    const std::string wt = git_path_arg(worktree);
    std::vector<std::string> staged;
    for (const auto& file : files) {
        // Recorded before the add runs, so a file whose add fails or times out halfway is unstaged
        // as well.
        staged.push_back(file);
        auto added = run_git_timeout({"-C", wt, "add", "--", file}, std::nullopt, timeout);
        if (!added) {
            // When git could not even be started, a reset would not start either.
            if (added.error().kind != GitError::Kind::SpawnFailed) unstage(wt, staged, timeout);
            return err_of(tracked_error_from_git(added.error()));
        }
    }

    const std::string trailers = stamp().commit_trailers(TrailerScope::Agent);
    std::string message(subject);
    if (!trailers.empty()) message += "\n\n" + trailers;

    // No paths are passed, so the commit takes all that the index holds. That is why a failed call
    // must not leave its files staged.
    auto committed = run_git_timeout({"-C", wt, "-c", "user.name=" + std::string(kTrackedUserName),
                                      "-c", "user.email=" + std::string(kTrackedUserEmail),
                                      "commit", "--allow-empty-message", "-m", message},
                                     std::nullopt, timeout);
    if (!committed) {
        if (committed.error().kind != GitError::Kind::SpawnFailed) unstage(wt, staged, timeout);
        return err_of(tracked_error_from_git(committed.error()));
    }
    return Unit{};
}

Status<TrackedError> commit_agent_payload(const std::filesystem::path& worktree,
                                          const std::vector<std::string>& files,
                                          std::string_view subject) {
    return commit_agent_payload_with_timeout(worktree, files, subject, kGitQuickTimeout);
}

std::string cap_short_50(std::string_view text) {
    // Trimming comes before the cut, so blanks at the start of the line do not use up the 50
    // characters.
    return tt::cap_chars(tt::trim(tt::first_line(text)), 50);
}

std::string compose_commit_subject(std::string_view kind, std::string_view id,
                                   std::string_view label, std::string_view body) {
    // With kind seal, id a1, label notes and body "Fix typo" the result is "seal: a1 notes — Fix
    // typo".
    std::string subject = std::string(kind) + ": " + std::string(id) + " " + std::string(label);
    const std::string short_text = cap_short_50(body);
    if (!short_text.empty()) subject += " \xE2\x80\x94 " + short_text;
    return subject;
}

}  // namespace rook
