#pragma once
// The SessionStart hook (`plugin-session-start`), run by the host whenever a
// session starts, clears, compacts or resumes. In order: export ROOK and
// LIVE to the host's env file, read the input, export ROOK_SESSION_ID,
// note the perch's previous session id and record the new one, run the
// version trampoline and the settings sync; then either re-orient a cleared
// or compacted session (asking a live Self's Psyche for an echo commune of
// the conversation just left), or offer the launch picker and print the
// session-resume blocks. Standard output is nothing, plain text, or exactly
// one answer object: never an object followed by text.

#include <optional>
#include <string>
#include <string_view>

#include "hooks/hook_input.h"

namespace rook {

// The hook's whole run; returns the exit status (0).
int run_session_start();

// What a start that does not re-orient prints: the session-resume text as it
// is, or, when the picker block is offered, one answer line whose context is
// the picker block followed by a line feed and the resume text.
std::string session_start_context(const std::optional<std::string>& picker,
                                  const std::string& resume_text);

// The ROOK and LIVE export lines of the running program; nothing when its
// path is unknown or cannot be written safely.
std::optional<std::string> env_var_lines();

// The ROOK_SESSION_ID export line of the input's session id, if any.
std::optional<std::string> session_id_line(const HookInput& input);

// Appends the export lines of the program and of the input's session id to
// the env file in one whole write; true when anything was written.
bool write_env_exports(const HookInput& input);

// The session id recorded for the host process's perch before this start.
std::optional<std::string> snapshot_prior_session_id(const HookInput& input);

// Records the input's session id in the session's perch.
void refresh_info_json_session_id(const HookInput& input);

// The perch to re-orient, found without writing any record: by
// ROOK_SESSION_ID (not empty), else by the host process.
std::optional<std::string> resolve_agent_id_for_reorientation();

// Re-orients a cleared or compacted session; true when it did (the run
// then ends).
bool inject_reorientation_if_needed(const HookInput& input,
                                    const std::optional<std::string>& prior_session_id);

// "FIRE_ECHO_COMMUNE_NOW prior_session=<id> forward_to_self=true source=<token>",
// or nothing when the prior id is not of UUID shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token);

// Sends that body from the Self to its Psyche (never waits, never fails).
void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token);

}  // namespace rook
