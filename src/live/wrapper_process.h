#pragma once
// Finding and ending the psyche wrapper of a Self id. The wrapper pid file is
// only a hint: a pid is used only when the process there is this program
// running `_psyche-wrapper <self_id>`; without a usable hint the wrapper is
// looked up among this user's processes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process_guard.h"

namespace rook {

// The command line a running wrapper of `self_id` has: `_psyche-wrapper <id>`.
platform::ArgsMatch psyche_wrapper_match(std::string_view self_id);

// The pid written in the wrapper pid file, when it holds a decimal number.
std::optional<std::uint64_t> read_psyche_wrapper_pid(std::string_view self_id);

// The running wrappers of `self_id`: the pid file's pid when it passes the
// checks, else every matching process of this user serving this home tree.
std::vector<std::uint64_t> find_psyche_wrappers(std::string_view self_id);

// Whether a wrapper of `self_id` is running.
bool psyche_wrapper_running(std::string_view self_id);

struct EndWrapperResult {
    std::vector<std::uint64_t> ended;     // pids whose process group ended
    std::vector<std::uint64_t> survived;  // pids still running after SIGKILL
};

// Ends every running wrapper of `self_id` together with its process group
// (SIGTERM, then SIGKILL after 2 s), then removes the wrapper pid file.
// The id must already have passed validate_agent_id.
EndWrapperResult end_psyche_wrapper(std::string_view self_id);

}  // namespace rook
