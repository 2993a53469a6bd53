#pragma once
// EVENT lines: the one-line envelope in which `poll` prints every delivered
// message, the test for a pre-formed envelope, the assembly of a delivered
// message into its line and the reading of the sender back out of a line.
// The envelope's escapes live in common/base/escape.

#include <optional>
#include <string>
#include <string_view>

#include "common/base/escape.h"  // event_attr_escape, event_body_escape

namespace rook {

// At least 8 bytes, begins "<EVENT " and ends "</EVENT>".
bool body_is_typed_event_envelope(std::string_view body);

// The line `poll` prints for one delivered message, or none when the
// message is a working-perch notice from another sender.
std::optional<std::string> assemble_event_line(std::string_view self_id, std::string_view from,
                                               std::string_view body);

// The unescaped from value of the first EVENT element in `message`.
std::optional<std::string> parse_event_from_attr(std::string_view message);

}  // namespace rook
