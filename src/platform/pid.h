#pragma once
// Probing and signalling process ids. Every function here (and every caller
// elsewhere that signals a pid) goes through `usable_pid`, so that a recorded
// 0 or a value above INT_MAX (4294967295 would become kill(-1, ...)) never
// reaches the system.

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace rook::platform {

// The pid as the system type when it can name one process: not 0 and not
// above INT_MAX. Nothing otherwise.
std::optional<pid_t> usable_pid(std::uint64_t pid);

// Whether the pid names a process that has not ended: kill(pid, 0) succeeds
// or is refused for permission (the process exists), and the process is not
// a zombie. Refused pids are never alive.
bool pid_alive(std::uint64_t pid);

// pid_alive, and besides, when `latest_start_ms` is given, the process
// started no later than that (milliseconds of the UNIX epoch; a start time
// that cannot be read passes): a pid written into a record before the
// process that has it now started names another process.
bool pid_alive_started_by(std::uint64_t pid, std::optional<std::int64_t> latest_start_ms);

// Sends `sig` to the one process `pid`. False when the pid is refused or the
// signal could not be sent.
bool signal_pid(std::uint64_t pid, int sig);

// One-letter state of /proc/<pid>/stat ('R', 'S', 'Z', ...), nothing when
// the process cannot be read.
std::optional<char> process_state(std::uint64_t pid);

}  // namespace rook::platform
