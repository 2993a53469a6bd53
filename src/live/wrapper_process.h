#pragma once
// Finding and ending the psyche wrapper of a Self id, by what it is, never
// by its program's file name (a copy of this program under another name, or
// another release's, runs it as well). The wrapper pid file is only a hint:
// its pid is used only when the process there runs `_psyche-wrapper
// <self_id>` (its arguments after the program) and started no later than
// the file was written; without a usable hint the wrapper is looked up
// among this user's processes by that command line, serving this home
// tree. Each is ended only while it is still the process found (same start
// time).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process/process.h"
#include "platform/process_guard.h"

namespace rook {

// The pid written in the wrapper pid file, when it holds a decimal number.
std::optional<std::uint64_t> read_psyche_wrapper_pid(std::string_view self_id);

// The running wrappers of `self_id`: the pid file's pid when it passes the
// checks, else every process of this user with that command line serving
// this home tree.
std::vector<std::uint64_t> find_psyche_wrappers(std::string_view self_id);

// Whether a wrapper of `self_id` is running.
bool psyche_wrapper_running(std::string_view self_id);

// The process group of the Psyche's assistant run in progress, kept in the
// Psyche's perch (`run-group.json`) by the wrapper from the run's start
// until it has been reaped. A wrapper killed during a run (SIGKILL: it
// cannot end the run itself) leaves it behind for the next start, revive
// or stop of the agent.
std::filesystem::path run_group_path(std::string_view psyche_id);
void record_run_group(std::string_view psyche_id, const platform::RecordedGroup& group);
void clear_run_group(std::string_view psyche_id);
std::optional<platform::RecordedGroup> read_run_group(std::string_view psyche_id);

// Ends the run group left recorded for `self_id`'s Psyche when it is still
// that run (its leader there with the recorded start time), and nothing
// else; the record goes unless the group survived. Gives the group id when
// a group was signalled.
std::optional<long long> end_left_run(std::string_view self_id);

// The notice, on standard error, that the run a killed wrapper of
// `self_id` left (process group `pgid`) was ended.
void print_left_run_ended(std::string_view self_id, long long pgid);

struct EndWrapperResult {
    std::vector<std::uint64_t> ended;     // pids whose process group ended
    std::vector<std::uint64_t> survived;  // pids still running after SIGKILL
    std::optional<long long> left_run;    // the group of a run a killed wrapper left, ended
};

// Ends every running wrapper of `self_id` together with its process group
// (SIGTERM, then SIGKILL after 2 s), then the run a killed wrapper left
// (end_left_run), then removes the wrapper pid file. The id must already
// have passed validate_agent_id.
EndWrapperResult end_psyche_wrapper(std::string_view self_id);

}  // namespace rook
