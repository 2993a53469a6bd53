#pragma once
// The wire prefix of the control message that asks a Psyche's wrapper for an
// echo commune at once. The session-start hook builds the message from it and
// the wrapper recognises it by its lower-cased form: this is its one copy.

#include <string_view>

namespace rook {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

}  // namespace rook
