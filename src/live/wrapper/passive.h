#pragma once
// What the wrapper adds on its own to every run of the Psyche: the block of
// the Self's reminders still to come, and the pulse interval of the next
// inner poll.

#include <cstdint>
#include <filesystem>
#include <string>

#include "live/wrapper/state.h"

namespace rook::wrapper {

// The OUTSTANDING_PULSES block for the reminders of the pulse file `path` due
// strictly after `now`, in file order; "" when there is none (missing,
// unreadable or malformed file included).
std::string compose_pulses_block(const std::filesystem::path& path, std::int64_t now);

// The block of the Self's pulse file as of now.
std::string compose_passive_context(const WrapperState& state);

// The pending override, taken once and never above `period`, else `period`.
std::uint64_t select_pulse_period(WrapperState& state);

}  // namespace rook::wrapper
