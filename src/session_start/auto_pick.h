#pragma once
// The auto-pick step of the SessionStart hook: on a fresh interactive start
// with no perch attached to the host process, the launch picker's spec is
// put into the session inside a <tyx-live-auto-pick> block. Sub-agent,
// wrapper, echo-commune, handoff, trampoline, scripted and team sessions
// never see it; a rejected gate prints nothing at all.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_input.h"

namespace rook {

// Presence (any value, the empty one included) of the five opt-out
// variables, and whether this is a wrapper's headless run; read once.
struct AutoPickEnvSnapshot {
    bool handoff_child = false;     // ROOK_HANDOFF_CHILD
    bool trampoline_guard = false;  // TYX_TRAMPOLINE_GUARD
    bool echo_commune = false;      // ROOK_ECHO_COMMUNE
    bool skip_resume = false;       // ROOK_SKIP_RESUME
    bool team_name = false;         // CLAUDE_CODE_TEAM_NAME
    // A run of the psyche wrapper (in_headless_agent_run): the host gives
    // its headless runs no agent_type.
    bool headless_agent_run = false;

    static AutoPickEnvSnapshot capture();
};

struct AutoPickSourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;
};

// `source` and `agent_type` of the hook input; both absent for empty or
// malformed input, a key given twice or a value that is not a string
// (null counts as absent).
AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input);

// The gates, in order: source exactly "startup", no agent_type, no handoff
// or trampoline successor, no echo commune, no opt-out or team, and no perch
// attached to the host process.
bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch);

// The picker block: "<tyx-live-auto-pick>", a line feed, `pick_spec_json`,
// a line feed and "</tyx-live-auto-pick>".
std::string auto_pick_context(std::string_view pick_spec_json);

// The answer line (with its line feed) that carries the picker block alone.
std::string auto_pick_line(std::string_view pick_spec_json);

// Prints auto_pick_line on standard output.
void emit_auto_pick(std::string_view pick_spec_json);

// Whether a perch is attached to the host process, as `find_perch_by_parent_pid`
// answers, looked up in the given rookery.
using HostPerchLookup = std::function<bool(const std::filesystem::path& rookery)>;

// The whole step for one hook input: the picker block when every gate
// passes, else nothing. `lookup` is asked only when every other gate passes
// (the answer is the same); the SessionStart hook reads the rookery for
// the session resume there too. The hook puts the block into its one answer
// object, ahead of the session resume.
std::optional<std::string> auto_pick_block(const HookInput& input, const HostPerchLookup& lookup);

}  // namespace rook
