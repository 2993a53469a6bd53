#pragma once
// The two envelopes a Self sends its Psyche: the commune (an update) and the
// init_signoff (the signal for the Psyche's final session). Both begin with
// "<EVENT " and end with "</EVENT>", so the Psyche's listener prints them as
// they are. The wrapper composes the same forms for drop files.

#include <optional>
#include <string>
#include <string_view>

#include "common/tracked/stamp.h"

namespace rook {

// <EVENT type="commune" timestamp="TS"ATTRS>BODY</EVENT>: the timestamp as
// given, the stamp's attributes, the body through event_body_escape.
std::string commune_envelope(std::string_view timestamp, const Stamp& stamp, std::string_view body);

// <EVENT type="init_signoff" timestamp="TS"ATTRS>BODY</EVENT>: the body is
// "Signoff initiated by Self", followed, when a message is given (an empty one
// too), by "<br><br>FINAL COMMUNE:<br>" and the message unchanged.
std::string compose_init_signoff_payload(std::string_view timestamp, const Stamp& stamp,
                                         const std::optional<std::string>& message);

}  // namespace rook
