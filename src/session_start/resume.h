#pragma once
// Session resume: tells a starting session which perches on this machine
// belong to it (the active-perch blocks), and, for a live agent (a Self),
// gives back its stored context and warns when no listener runs. Reached
// through `rook session-resume` and as the last step of the SessionStart
// hook; after `/clear` or `/compact` the hook gives the re-orientation
// instead, one hook answer line built from the same blocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/transport/perch_lookup.h"

namespace rook {
class HookInput;
}

namespace rook::resume {

// Whether a listener serves the perch now: this home tree's `poll <id>`
// runs (running_home_listener). The record's pid proves nothing: `setup` records
// the assistant host's own pid.
bool listener_up(std::string_view id);
// Whether the listener process `pid` runs in the calling session: it runs
// under the same assistant host process as this one (a shell's `poll`, or
// another session's, does not).
bool started_in_this_session(std::uint32_t listener_pid);

// The plain-text blocks (each line ends with a line feed).
// A perch whose listener runs in this session.
std::string listener_block(std::string_view id);
// A perch whose listener `pid` runs, but not in this session: its output
// never reaches the session; says how to listen here.
std::string elsewhere_listener_block(std::string_view id, std::uint32_t pid);
// The same said after a live perch's live block.
std::string elsewhere_listener_warning(std::string_view id, std::uint32_t pid);
// A perch that is up (its `ready` is there) with no listener: its messages
// come through the hooks; says how to listen.
std::string hook_perch_block(std::string_view id);
// A perch that is down (no `ready`, no listener): says where its messages
// wait and how to receive them again.
std::string stopped_listener_block(std::string_view id);
// The one of the four that fits the perch now.
std::string perch_block(std::string_view id);
// `listening` false (no listener runs) leaves /tyx:listen out of what the
// session must not run: the orphan warning after it asks for a listener.
std::string live_block(std::string_view id, bool listening = true);
// <psyche-context id="..."> with the context, trailing white space removed.
std::string context_block(std::string_view id, std::string_view context);
std::string orphan_warning(std::string_view id);

// Said after a perch's block when the session was resumed in a new
// assistant process while the process that holds the perch (`holder`)
// still runs: the perch stays with it.
std::string held_elsewhere_note(std::string_view id, std::uint32_t holder);

// Everything said of a live perch: its live block, its stored context (when
// there is some) and the orphan warning (when no listener runs) or the
// warning that its listener runs elsewhere.
std::string live_perch_text(std::string_view id);

// The session id of a session resumed (`claude --resume`, `--continue`,
// `/resume`): the input's source is "resume", it names no sub-agent
// (`agent_type`) and its session id is usable. Nothing otherwise.
std::optional<std::string> resumed_session_id(const HookInput& input);
std::optional<std::string> resumed_session_id(std::string_view input);

// The blocks of every perch of the calling session (perch_block, or
// live_perch_text), bumping the project's agent-id file for live
// ones, from the rookery's records as one pass read them (`host` is asked
// only when a record names an owner). Empty when ROOK_SKIP_RESUME is
// present (any value) and in a run of the psyche wrapper.
//
// A perch belongs to the session when its owner is the calling host
// process, and also, for a session resumed (`resumed`), when its record
// holds that session id: the host starts a resumed session in a new
// process, which no record names yet. Such a perch whose owner no longer
// runs (running_perch_owner) is taken over: the record names the calling
// host process from then on (patch_owner). One whose owner still runs
// stays with it, and held_elsewhere_note follows its block, unless the
// owner is the perch's listener, which its block names already.
std::string active_perch_context(const std::vector<RookeryRecord>& perches, HostProcess& host,
                                 const std::optional<std::string>& resumed = std::nullopt);
// The same after reading the rookery.
std::string active_perch_context(const std::optional<std::string>& resumed = std::nullopt);
// Prints active_perch_context as plain text.
void inject_active_perch_context(const std::optional<std::string>& resumed = std::nullopt);

// `session-resume`: reads standard input, then run_with_input.
int run();
void run_with_input(std::string_view input);

// The re-orientation text of a perch: "<tyxgrove-reorientation>", a line
// feed, perch_block (not live) or live_perch_text, then
// "</tyxgrove-reorientation>".
std::string reorientation_text(std::string_view id, bool is_live);

// Prints reorientation_text as one SessionStart hook answer line.
void inject_reorientation(std::string_view id, bool is_live);

}  // namespace rook::resume
