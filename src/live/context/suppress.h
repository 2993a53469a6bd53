#pragma once
// Drift suppression markers: the "Don't ask again" answer to the drift
// directive, kept as an empty file <home>/suppressions/<self>__<project>.marker
// whose existence is the whole signal. Markers never expire.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace rook {

// <home>/suppressions, created with its parents when missing (a failure to
// create it is ignored).
std::filesystem::path suppression_dir();

// The marker file of a (Self id, project) pair; validates nothing.
std::filesystem::path suppression_marker_path(std::string_view self_id, std::string_view project);

// Whether anything exists at the pair's marker path; every failure is false.
bool is_suppressed(std::string_view self_id, std::string_view project);

// Writes the pair's empty marker. Errors: "INVALID_ID:<value>" for a Self id
// or project that fails validate_agent_id (nothing is created),
// "failed to create suppression dir: {}", "failed to write suppression marker: {}".
Status<> suppress_drift_result(std::string_view self_id, std::string_view project);

}  // namespace rook
