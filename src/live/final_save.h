#pragma once
// The record a psyche wrapper leaves when the Psyche's final session failed:
// when, with which exit code, and where its final words were kept. The next
// `live start` or `live revive` of the agent reports it once on standard
// error and removes it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

struct FailedFinalSave {
    std::string failed_at;  // local "%Y-%m-%dT%H:%M:%S%:z"
    int exit_code = -1;     // -1: the session could not be run
    std::string kept;       // where the final words are; empty when there were none
    std::string log;        // the wrapper log that tells more

    bool operator==(const FailedFinalSave&) const = default;
};

// <home>/status/<self id>.final-save-failed.json
std::filesystem::path failed_final_save_path(std::string_view self_id);

// Replaces the record (silent on failure; an invalid id writes nothing).
void record_failed_final_save(std::string_view self_id, const FailedFinalSave& failure);

// The record, removed as it is read; nothing when there is none or it does
// not parse (a malformed one is removed too).
std::optional<FailedFinalSave> take_failed_final_save(std::string_view self_id);

// The warning the launch prints, ending in a line feed.
std::string failed_final_save_warning(std::string_view self_id, const FailedFinalSave& failure);

}  // namespace rook
