#pragma once
// The sessions log of a live agent: <worktree>/sessions.log, one compact
// JSON row {"ts","session_uuid","trigger"} per line, at most one row per
// session and trigger. A seal commits the rows on the agent's branch and
// empties the file.
//
// Appends and seals of one agent are serialised across processes by a lock
// on the agent's worktree directory, so a seal can never empty the file over
// a row appended after it read the file, and two appends never drop each
// other's row.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"
#include "common/tracked/error.h"

namespace rook {

// The sessions log's name in an agent's worktree.
inline constexpr std::string_view kSessionsLogName = "sessions.log";
// How long a writer of an agent's worktree (the sessions log, the commit of
// what a run changed) waits for its lock: longer than any holder keeps it,
// since a seal's git runs are each capped at 500 ms plus the worktree checks.
inline constexpr std::chrono::milliseconds kWorktreeLockWait{15000};

struct SessionEntry {
    std::string ts;
    std::string session_uuid;
    std::string trigger;

    bool operator==(const SessionEntry&) const = default;
};

// Refreshes the ts of the row for (session_uuid, trigger), or appends one,
// then rewrites the log atomically. Triggers: "boot", "pulse", "commune",
// "signoff". A log that exists but cannot be read as UTF-8 text is left
// alone (Io) rather than rewritten over rows that could not be read.
Status<TrackedError> append_session_entry(std::string_view agent_id, std::string_view session_uuid,
                                          std::string_view trigger);

// Commits a non-blank log with subject "sessions: {id} seal gen {gen}", then
// empties it. A missing or blank log is success with no commit.
Status<TrackedError> seal_and_rotate(std::string_view agent_id, std::uint32_t gen);

// One row's line: compact JSON with standard escapes, then "\n".
std::string compose_session_line(std::string_view ts, std::string_view session_uuid,
                                 std::string_view trigger);

// The rows of a log text, in line order; lines that are not such an object
// (blank, not JSON, a missing or non-text field, a key twice) are dropped.
std::vector<SessionEntry> parse_session_lines(std::string_view text);

}  // namespace rook
