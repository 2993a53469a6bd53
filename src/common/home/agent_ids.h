#pragma once
// The project's record of its live agents, `.claude/LIVE_AGENT_IDS.json`
// under the project directory: for every agent id the time of its last
// activity in the project, and the id of the agent last launched there.
// Reads the older version 1 form (bare ids) and always writes version 2.
// The operations take the file's path and never derive it themselves.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/result.h"

namespace rook::agent_ids {

// The file's path relative to the project directory.
inline constexpr std::string_view kAgentIdsFile = ".claude/LIVE_AGENT_IDS.json";

struct AgentEntry {
    std::string id;
    std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"

    bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsState {
    std::uint32_t version = 2;  // as declared by the file; 1 when it declares none
    std::vector<AgentEntry> ids;
    std::string last_used;

    bool operator==(const AgentIdsState&) const = default;
};

// Why an agent is recorded. Start and Revive are launches and move
// last_used; the others only refresh the agent's last_active.
enum class BumpEvent { Start, Revive, ReAttach, Commune, EchoCommune };

// Never fails: a missing or unreadable file reads as the empty state
// (version 2, no entries, empty last_used); invalid JSON does too, after the
// line "[agent_ids] malformed JSON at {}: {} — treating as empty" on standard
// error. Entries without a usable last_active get the file's modification time.
AgentIdsState read_from(const std::filesystem::path& path);

// Creates missing parent directories, then replaces the file atomically with
// the pretty version 2 form of the state.
Status<std::error_code> write_to(const std::filesystem::path& path, const AgentIdsState& state);

// The version 2 text write_to stores (exposed for tests and diagnostics).
std::string render(const AgentIdsState& state);

// Records that `id` was active now (and, for Start and Revive, that it was
// the last launched); write errors are dropped. A file that is there but
// cannot be read or parsed (a merge-conflict marker, say) is first moved
// aside to "LIVE_AGENT_IDS.json.bad-<UTC time>" and the warning names the
// copy; when it cannot be moved aside it is left as it is and nothing is
// recorded.
void bump(const std::filesystem::path& path, std::string_view id, BumpEvent event);

// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string current_iso_utc();

// UNIX seconds of an RFC 3339 date-time ('T', 't' or a blank between date and
// time, optional fraction, "Z" or a numeric offset); 0 when it does not parse.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace rook::agent_ids
