#pragma once
// The record a psyche wrapper leaves when the Psyche's final session failed:
// when, with which exit code, where its final words were kept and the
// wrapper log that tells more. The next `live start` or `live revive` of
// the agent reports it once on standard error and removes it, together
// with any final words still kept that no final session stored (a wrapper
// killed during its final session leaves no record, only those words).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

struct FailedFinalSave {
    std::string failed_at;  // local "%Y-%m-%dT%H:%M:%S%:z"
    int exit_code = -1;     // -1: the session could not be run
    std::string words_file;     // where the final words were written; empty when none were
    std::string words_heading;  // the first line of that file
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

// Where a launch moved the previous wrapper's log (relocate_log_file), to
// name it where the log it moved is meant.
struct MovedLog {
    std::filesystem::path from;  // the wrapper log
    std::filesystem::path to;    // empty: nothing was moved
    std::uint32_t gen = 0;       // the generation that wrote it
};

// The warning the launch prints for a failed final save, ending in a line
// feed: where its words are now (still kept, or folded into the stored
// context by a psyche-download since) and where the log is now.
std::string failed_final_save_warning(std::string_view self_id, const FailedFinalSave& failure,
                                      const MovedLog& moved = {});

// What the launch reports about the final words of earlier generations:
// the warning of the failed final save's record (taken), then one warning
// for every kept file that no running wrapper holds and that record does
// not name. Empty when there is nothing to report.
std::string final_words_report(std::string_view self_id, const MovedLog& moved);

}  // namespace rook
