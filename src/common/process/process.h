#pragma once
// Ties perches to operating-system processes: the assistant session's process
// above the current one, the pids recorded in a perch's info.json, and the
// liveness and termination of a process id.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/process_guard.h"

namespace rook {

// The nearest of the first ten ancestors of the current process whose
// executable name (or first argument's base name), lower-cased, begins with
// "claude"; when there is none, the direct parent's id; nothing only when the
// current process's own entry cannot be read or it has no parent.
std::optional<std::uint32_t> get_parent_pid();

// The numeric `pid` of `<perch_dir>/info.json`; nothing for a text pid or a
// missing, unreadable or invalid file.
std::optional<std::uint32_t> get_pid_from_info(const std::filesystem::path& perch_dir);

// The `parent_pid` of `<perch_dir>/info.json`; nothing when absent or when
// the file is missing, unreadable or invalid.
std::optional<std::uint32_t> get_parent_pid_from_info(const std::filesystem::path& perch_dir);

// Whether the id names a running process (a zombie counts as dead). Ids 0 and
// above INT_MAX are never alive.
bool is_process_alive(std::uint32_t pid);

// Whether the pid a record names runs the process that the record meant:
// the process runs, and it started no later than 2 s after the record was
// last written (`record_written_ms`, milliseconds of the UNIX epoch, when
// known). A process that started later has only been given the pid since.
bool recorded_process_runs(std::uint32_t pid, std::optional<std::int64_t> record_written_ms);

// Whether a process serves this home tree: the rookery it uses is ours, the
// same directory (device and inode), whatever text names it. Its home is
// worked out from its own environment as ours is from ours (TYX_HOME, else
// the default under XDG_DATA_HOME or HOME), a relative path from its own
// working directory. False when its environment cannot be read or its
// rookery cannot be found. A process found by its command line alone may
// belong to another home tree of the same user.
bool serves_this_home(std::uint64_t pid);

// The command line a running psyche wrapper of `self_id` has:
// `_psyche-wrapper <id>`.
platform::ArgsMatch psyche_wrapper_match(std::string_view self_id);

// Whether `pid` is a psyche wrapper of `self_id` serving this home tree
// (this user's process with that command line, whatever its program's file
// name).
bool is_psyche_wrapper_of(std::uint64_t pid, std::string_view self_id);

// Ends the process at once (SIGKILL). False when the id is refused (0 or above
// INT_MAX) or the signal could not be sent.
bool terminate_process(std::uint32_t pid);

}  // namespace rook
