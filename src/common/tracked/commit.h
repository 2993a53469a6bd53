#pragma once
// Commits in an agent's or project's worktree: stage the named files, then
// commit them under the store's own identity with a one-line subject and the
// provenance trailers of the directory the command runs in.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "common/tracked/error.h"

namespace rook {

// Author and committer of every commit of the store. Passed with -c on each
// commit's command line, never written into any git configuration.
inline constexpr std::string_view kTrackedUserName = "tyx-bootstrap";
inline constexpr std::string_view kTrackedUserEmail = "tyx-bootstrap@localhost";

// Stages `files` (relative to the worktree, in order) and commits them with
// `subject`, a blank line and the Agent-scope trailers of stamp(). Each git
// run has `timeout`. A call that fails after staging unstages what it
// staged, so nothing it named is left to ride along with the next commit
// under another subject. A commit that changes nothing fails (GitFailed).
Status<TrackedError> commit_agent_payload_with_timeout(const std::filesystem::path& worktree,
                                                       const std::vector<std::string>& files,
                                                       std::string_view subject,
                                                       std::chrono::nanoseconds timeout);

// The same with the 500 ms time-out (seals, amendments, fork commits).
Status<TrackedError> commit_agent_payload(const std::filesystem::path& worktree,
                                          const std::vector<std::string>& files,
                                          std::string_view subject);

// "{kind}: {id} {label} — {short}" with short = cap_short_50(body), or
// "{kind}: {id} {label}" when short is empty.
std::string compose_commit_subject(std::string_view kind, std::string_view id,
                                   std::string_view label, std::string_view body);

// The first line, trimmed of Unicode white space; more than 50 characters
// become the first 50 followed by "…".
std::string cap_short_50(std::string_view text);

}  // namespace rook
