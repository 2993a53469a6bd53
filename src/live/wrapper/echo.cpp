#include "live/wrapper/echo.h"

#include <algorithm>

#include "live/wrapper/cadence.h"
#include "live/wrapper/orphan.h"
#include "live/wrapper/final_words.h"

namespace rook::wrapper {

namespace {

EchoSpawner spawner_of(const WrapperState& state) {
    EchoSpawner s;
    s.self_id = state.self_id;
    s.psyche_id = state.psyche_id;
    s.exe = state.exe;
    s.log = [&state](const std::string& line) { state.log(line); };
    return s;
}

}  // namespace

OrphanRule::Verdict check_orphan(WrapperState& state) {
    OrphanRule rule;
    rule.self_id = state.self_id;
    rule.psyche_id = state.psyche_id;
    rule.exe = state.exe;
    rule.log = [&state](const std::string& line) { state.log(line); };
    // The loop ends right after a true result: the Psyche gets its final
    // session here rather than an envelope in a spool no one will read.
    rule.final_session = [&state](const std::vector<std::string>& parts) {
        (void)run_final_session(state, parts);
    };
    rule.grace = orphan_grace();
    return rule.check();
}

void fire_echo_commune_if_due(WrapperState& state) {
    if (auto secs = spawner_of(state).fire_echo_commune_if_due(echo_commune_window())) {
        // The cadence may only bring the next wake-up closer.
        state.next_pulse_override = std::min(*secs, state.period);
    }
}

void fire_echo_commune_force(WrapperState& state, const std::string& prior_uuid,
                             bool forward_to_self, const std::string& source) {
    spawner_of(state).fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

}  // namespace rook::wrapper
