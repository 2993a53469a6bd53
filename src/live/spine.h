#pragma once
// The Spine supervisor and its Touch health-check loop. Touch scans the
// psyche perches and reports each one whose wrapper has died to the Spine
// with a dead-psyche message ("PSYCHE_DEAD: <psyche id>"); the Spine checks
// the report again and soft-stops the dead Psyche's perch.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

inline constexpr std::string_view kPsycheDeadPrefix = "PSYCHE_DEAD: ";

// The psyche id of a dead-psyche report, bare or inside a msg EVENT line:
// the text after the first "PSYCHE_DEAD: " up to the first '<' or line feed,
// trimmed of white space; nothing when that is empty or holds a character
// other than an ASCII letter, digit, '-' or '_'.
std::optional<std::string> extract_psyche_dead_id(std::string_view text);

// "<id>-touch": the Touch id of the Spine `id`.
std::string touch_id_for(std::string_view spine_id);

// Whether a psyche perch looks dead: its `ready` file exists, no listener
// (a `poll` of this program for it) runs, and no wrapper of its Self runs.
// The id must end in "-psyche" and the Self id before it must be valid.
bool psyche_looks_dead(std::string_view psyche_id);

struct SupervisionTiming {
    std::chrono::milliseconds touch_scan{5000};  // Touch: between two scans
    std::chrono::milliseconds spine_tick{1000};  // Spine: between two spool reads
};

// The Touch loop: registers the touch perch, reports each psyche perch
// found dead (once, until it is seen alive again), ends when its `ready` or
// the Spine's goes. Returns the exit code.
int run_touch_loop(const std::string& spine_id, const std::string& touch_id,
                   const SupervisionTiming& timing = {});

// The Spine loop: registers the spine perch, starts Touch (`touch_program`
// `_touch-wrapper <spine> <touch>`, again when it has ended), reads the
// reports that reach its spool, acts on those that check out and logs each
// to status/spine-<spine id>.log; ends when its `ready` goes, taking Touch's
// with it. Returns the exit code.
int run_spine_loop(const std::string& spine_id, const std::string& touch_id,
                   const std::string& touch_program, const SupervisionTiming& timing = {});

}  // namespace rook
