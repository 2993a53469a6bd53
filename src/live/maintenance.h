#pragma once
// The `live` subcommands that look after live agents from the outside:
// `stop`, `list`, `pulse-wait`, `list-psyches` and `clear-psyche`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper_process.h"

namespace rook {

// What `live stop` does to one live agent, without its report: ends its
// psyche wrapper with the wrapper's process group (its inner poll and
// assistant run; the pid file only as a checked hint, and the file goes)
// and the run a killed wrapper left, then soft-stops the Psyche and Self
// perches. The id must already have passed validate_agent_id.
EndWrapperResult take_live_agent_down(const std::string& self);

// One line of `live list-psyches`.
struct PsycheProcess {
    std::string psyche_id;             // <self id>-psyche
    std::optional<std::uint64_t> pid;  // the running wrapper's, else the pid file's
    bool running = false;              // a wrapper of this Self runs
};

// Every Self that has a Psyche perch or a wrapper pid file, sorted by id.
// The pid file is a hint: a wrapper counts as running only when its process
// is this program's `_psyche-wrapper <self id>`.
std::vector<PsycheProcess> list_psyche_processes();

// "<psyche id> pid=<pid|-> running|stopped"
std::string psyche_process_line(const PsycheProcess& p);

// Sleeps `seconds` whole seconds (any unsigned 64-bit value, without
// overflow), resuming after interruptions.
void sleep_seconds(std::uint64_t seconds);

}  // namespace rook
