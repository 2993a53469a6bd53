#pragma once
// Session resume: tells a starting session which perches on this machine
// belong to it (the active-perch blocks), and, for a live agent (a Self),
// gives back its stored context and warns when no listener runs. Reached
// through `rook session-resume` and as the last step of the SessionStart
// hook; after `/clear` or `/compact` the hook gives the re-orientation
// instead, one hook answer line built from the same blocks.

#include <string>
#include <string_view>
#include <vector>

#include "common/transport/perch_lookup.h"

namespace rook::resume {

// Whether a listener serves the perch now: its `ready` file is there and
// its record's pid is a number naming a running process. A listener that
// ended leaves the text pid "BUSY"; `stop` also removes `ready`.
bool listener_up(std::string_view id);

// The plain-text blocks (each line ends with a line feed).
std::string listener_block(std::string_view id);
// For a perch that is not live and has no listener up: says so and how to
// listen again, instead of the listener block.
std::string stopped_listener_block(std::string_view id);
// The listener block when listener_up, else the stopped-listener block.
std::string perch_block(std::string_view id);
std::string live_block(std::string_view id);
// <psyche-context id="..."> with the context, trailing white space removed.
std::string context_block(std::string_view id, std::string_view context);
std::string orphan_warning(std::string_view id);

// The blocks of a live perch after its live block: the stored context (when
// there is some) and the orphan warning (when its listener is not running).
std::string live_details(std::string_view id);

// The blocks of every perch of the calling session (perch_block, or the live
// block with its details), bumping the project's agent-id file for live
// ones, from the rookery's records as one pass read them (`host` is asked
// only when a record names an owner). Empty when ROOK_SKIP_RESUME is
// present (any value) and in a run of the psyche wrapper.
std::string active_perch_context(const std::vector<RookeryRecord>& perches, HostProcess& host);
// The same after reading the rookery.
std::string active_perch_context();
// Prints active_perch_context as plain text.
void inject_active_perch_context();

// `session-resume`: reads standard input, then run_with_input.
int run();
void run_with_input(std::string_view input);

// The re-orientation text of a perch: "<tyxgrove-reorientation>", a line
// feed, perch_block (not live) or the live block with its details,
// then "</tyxgrove-reorientation>".
std::string reorientation_text(std::string_view id, bool is_live);

// Prints reorientation_text as one SessionStart hook answer line.
void inject_reorientation(std::string_view id, bool is_live);

}  // namespace rook::resume
