#pragma once
// The agent-id check applied to ids that come from outside before they are
// used (and before they become path components), and the forward-slash form
// of a path that records and envelopes carry.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// A refused agent id; owns a copy of the refused text.
struct InvalidAgentId {
    std::string id;
    // "invalid agent_id '{}': must match [A-Za-z0-9_-]{1,64}"
    std::string display() const;
};

// Accepts 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'.
Status<InvalidAgentId> validate_agent_id(std::string_view id);

// The shape of a host session id: 36 bytes, '-' at 8, 13, 18 and 23, every
// other byte an ASCII hex digit of either case. Nothing else is checked.
bool is_uuid_shape(std::string_view text);

// The longest session id a hook acts on. The host's own are 36 bytes; a
// longer one is no real session and would only bloat every record and the
// session cache it reached.
inline constexpr std::size_t kMaxSessionIdBytes = 256;

// A session id a hook may look perches up with, cache or write into a
// record: 1 to kMaxSessionIdBytes bytes, none of them a control character
// (below 0x20, or 0x7F).
bool is_usable_session_id(std::string_view id);

// Whether a name taken from a file the program does not control (a cache,
// a kept copy) stays one plain component under a directory: not empty, not
// "." or "..", and without '/', '\\' or NUL.
bool is_plain_component(std::string_view name);

// Every backslash becomes '/', then a leading "//?/" (the extended-length
// prefix in slash form) is dropped. Invalid UTF-8 becomes U+FFFD.
std::string to_forward_slash(const std::filesystem::path& path);
std::string to_forward_slash(std::string_view path_text);

}  // namespace rook
