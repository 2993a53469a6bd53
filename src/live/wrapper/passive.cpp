/*
 * Supplies two inputs for the wrapper's next step: a text block of the Self's reminders still to
 * come, rebuilt from the pulse file at each call, and the interval for the next poll. Only the
 * interval changes the state, as it uses up a pending override.
 */
#include "live/wrapper/passive.h"

#include <algorithm>

#include "common/base/escape.h"
#include "common/home/paths.h"
#include "common/records/time.h"
#include "platform/file_text.h"
#include "reminders/pulse.h"

namespace rook::wrapper {

std::string compose_pulses_block(const std::filesystem::path& path, std::int64_t now) {
    const auto text = read_utf8_file(path);
    if (!text) return {};
    std::string lines;
    for (const auto& entry : new_alarm::parse_pulse_entries(*text)) {
        if (entry.epoch <= now) continue;  // fired, or about to be
        lines += "  epoch ";
        lines += std::to_string(entry.epoch);
        lines += ": ";
        lines += debug_quote(entry.message);
        lines += '\n';
    }
    if (lines.empty()) return {};
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines +
           "File path: " + path.string() + "\n[/PASSIVE_CONTEXT]\n";
}

std::string compose_passive_context(const WrapperState& state) {
    // A clock before the epoch counts as 0.
    const std::int64_t now = std::max<std::int64_t>(unix_now(), 0);
    return compose_pulses_block(pulse_file(state.self_id), now);
}

std::uint64_t select_pulse_period(WrapperState& state) {
    if (state.next_pulse_override) {
        const std::uint64_t value = *state.next_pulse_override;
        // Cleared on reading, so the override serves one poll. With a period of 300, an override
        // of 60 gives 60 and then 300 again; one of 900 gives 300.
        state.next_pulse_override.reset();
        return std::min(value, state.period);  // an override never lengthens the wait
    }
    return state.period;
}

}  // namespace rook::wrapper
