#pragma once
// The psyche-download payload: one text that brings a session up to date
// with an agent's stored context. In order: the memformat block, the stored
// stamp, the current stamp with two commit counts, the drift directive when
// the project moved on since the stored stamp, the context body without its
// head block, and the pending notes folded in from the project.
//
// Building it is not read-only: pending drop files of the current project
// are appended to the stored context and deleted.

#include <optional>
#include <string>
#include <string_view>

namespace rook {

// First token of psyche-download's refusal when nothing is stored (a hyphen,
// unlike the fork's "NO_CONTEXT:").
inline constexpr std::string_view kNoContextPrefix = "NO-CONTEXT:";

// The directive that asks the Self to put the drift question to its user
// (12 lines, 472 bytes).
extern const std::string_view kDriftDirective;

// The payload of an agent, or nothing when neither stored file could be
// read and no pending note was folded in. An id that fails
// validate_agent_id gives nothing and touches nothing.
std::optional<std::string> download_payload(std::string_view agent_id);

// The payload cut before its Pulse Log, for injection into a resumed
// session.
std::optional<std::string> download_payload_for_injection(std::string_view agent_id);

// The text before the first line beginning "## Pulse Log (gen", end-trimmed
// and followed by one line feed; the text unchanged without such a line.
std::string strip_pulse_log(std::string_view text);

}  // namespace rook
