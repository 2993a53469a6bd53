#pragma once
// The psyche wrapper's handoff state, `wrapper-state.json` in the psyche's
// perch: the session UUID of its headless assistant session, its generation
// and the moment of the last fresh session launch. A wrapper handing over to
// a newer executable writes it; the new wrapper consumes it
// (load_and_delete) and publishes it again; other commands read it without
// removing it to learn the current session UUID.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook {

struct WrapperHandoffState {
    std::string session_uuid;  // empty: no session known yet
    std::uint32_t gen = 0;
    std::int64_t last_fresh_launch_epoch = 0;  // UNIX seconds

    bool operator==(const WrapperHandoffState&) const = default;
};

namespace wrapper_state {

// The pretty JSON form: members session_uuid, gen, last_fresh_launch_epoch,
// two-space indentation, no trailing newline.
std::string to_json(const WrapperHandoffState& state);

// Strict read: all three members required, each once, with the right types
// and ranges; unknown members are ignored; nothing but white space may follow.
std::optional<WrapperHandoffState> parse(std::string_view text);

// Replaces `path` atomically with the state (temporary sibling named after
// the path with its extension replaced by "json.tmp", then a rename). The
// directory is not created. Returns the I/O error on failure.
Status<std::error_code> write_atomic(const std::filesystem::path& path,
                                     const WrapperHandoffState& state);

// Consuming read: nothing when the file is missing; a readable state is
// returned and the file removed (a failed removal is ignored). A file that
// cannot be read or is malformed gives nothing and is set aside (kept as
// wrapper-state.json.bad-<UTC time>, `problem` saying so), never deleted.
std::optional<WrapperHandoffState> load_and_delete(const std::filesystem::path& path,
                                                   std::string* problem = nullptr);

}  // namespace wrapper_state

// <rookery>/<agent id>/wrapper-state.json; creates the rookery, not the perch.
std::filesystem::path wrapper_state_path(std::string_view agent_id);

// Non-destructive read of wrapper_state_path(agent_id); the file is never
// changed, not even when malformed.
std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id);

// Creates the perch directory (a failure is ignored), then write_atomic.
Status<std::error_code> write_wrapper_state(std::string_view agent_id,
                                            const WrapperHandoffState& state);

}  // namespace rook
