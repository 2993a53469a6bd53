#pragma once
// The echo-commune side of the wrapper loop: the orphan rule, the cadence
// and the forced echo commune of a FIRE_ECHO_COMMUNE_NOW request.

#include <string>

#include "live/wrapper/orphan.h"
#include "live/wrapper/state.h"

namespace rook::wrapper {

// The orphan rule's verdict: the loop ends unless the Self is alive.
OrphanRule::Verdict check_orphan(WrapperState& state);

// Starts an echo commune when one is due; may set next_pulse_override.
void fire_echo_commune_if_due(WrapperState& state);

// Starts an echo commune of `prior_uuid` at once.
void fire_echo_commune_force(WrapperState& state, const std::string& prior_uuid,
                             bool forward_to_self, const std::string& source);

}  // namespace rook::wrapper
