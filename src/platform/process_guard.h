#pragma once
// Ending a process that a record names, safely. A recorded pid may have been
// reused by an unrelated process, or may name the assistant host itself (a
// perch made by `setup` records the host's pid), so a pid is signalled only
// after checking what runs there:
//   - the process is alive and belongs to this user;
//   - it runs this program: the file name of its first argument, or of its
//     executable, is this program's own file name;
//   - its arguments (after the program) match the caller's pattern, such as
//     `poll <id>` or `_psyche-wrapper <id>`;
//   - it is neither this process nor one of its ancestors.
// Ending is SIGTERM, up to a grace period (2 s) for the process to end, then
// SIGKILL. A process found once (its pid and start time) is ended only while
// it is still that process; such a process is taken for what its arguments
// say it is, whatever its program's file name.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/proc_file.h"

namespace rook::platform {

// A process's arguments after the program itself (argv[1..]).
using ArgsMatch = std::function<bool(const std::vector<std::string>& args)>;

// The first argument is `command` and `value` is one of the later ones.
ArgsMatch command_with_arg(std::string command, std::string value);

// Positional argument number `position` (counted from 1) after the command
// word args[0]. Arguments beginning with "-" are options; those named in
// `value_options` (without "=") take the next argument as their value; "--"
// ends the options. Nothing when there are fewer positional arguments.
std::optional<std::string> positional_argument(const std::vector<std::string>& args,
                                               std::size_t position,
                                               const std::vector<std::string>& value_options = {});

// The first argument is `command` and its first positional argument (as
// positional_argument counts them) is `value`.
ArgsMatch command_with_first_positional(std::string command, std::string value,
                                        std::vector<std::string> value_options);

// The same for positional argument number `position` (counted from 1) of
// any of `commands` (a command and its aliases).
ArgsMatch command_with_positional(std::vector<std::string> commands, std::size_t position,
                                  std::string value, std::vector<std::string> value_options);

// The whole command line of a process (/proc/<pid>/cmdline split at its NUL
// bytes); nothing when it cannot be read or is empty.
std::optional<std::vector<std::string>> process_argv(std::uint64_t pid);

// Whether the process passes every check above.
bool runs_this_program(std::uint64_t pid, const ArgsMatch& match);

// The same checks but the last: the process may be this one or an
// ancestor. For a caller that only talks to the process, never signals it.
bool is_this_program(std::uint64_t pid, const ArgsMatch& match);

// This user's processes that pass every check above, in ascending pid order.
// Nothing here knows the home tree a process serves: a process found this
// way may belong to another home tree (another TYX_HOME) of the same user.
std::vector<std::uint32_t> find_this_program(const ArgsMatch& match);

enum class EndResult {
    NotOurs,   // refused by the checks: nothing was signalled
    Gone,      // accepted, but it ended before it could be signalled
    Ended,     // ended after SIGTERM
    Killed,    // ended after SIGKILL
    Survived,  // still running after SIGKILL (or a signal could not be sent)
};

inline constexpr std::chrono::milliseconds kEndGrace{2000};

// Checks the process and, when it passes, ends it: SIGTERM, then SIGKILL
// once `grace` has passed without the process ending.
EndResult end_this_program(std::uint64_t pid, const ArgsMatch& match,
                           std::chrono::milliseconds grace = kEndGrace);

// The same checks, then the process and everything in its process group:
// when the accepted process leads a group of its own (a child started in a
// new session), SIGTERM goes to the whole group, and SIGKILL once `grace`
// has passed with any member left. A process that leads no group is ended
// alone, as end_this_program does.
EndResult end_this_program_group(std::uint64_t pid, const ArgsMatch& match,
                                 std::chrono::milliseconds grace = kEndGrace);

// A process named for the whole uptime: its pid and its start time in
// clock ticks after boot (/proc/<pid>/stat).
struct FoundProcess {
    std::uint32_t pid = 0;
    long long start_ticks = -1;

    bool operator==(const FoundProcess&) const = default;
};

// The process at `pid` with its start time, when it is alive, this user's,
// neither this process nor an ancestor, and its arguments after the
// program match `match`, whatever the program's file name: for a process
// known by what it runs (a pid file's, say), such as a copy of this
// program under another name.
std::optional<FoundProcess> process_with_args(std::uint64_t pid, const ArgsMatch& match);

// This user's processes that pass those checks, in ascending pid order.
std::vector<FoundProcess> find_processes_with_args(const ArgsMatch& match);

// Ends the process found while it is still that process (alive, the same
// start time, this user's, its arguments still matching; never this
// process or an ancestor), as end_this_program_group ends one: with its
// process group when it leads one of its own. NotOurs when the pid names
// another process now, or the process no longer matches.
EndResult end_found_group(const FoundProcess& found, const ArgsMatch& match,
                          std::chrono::milliseconds grace = kEndGrace);

// A process group as recorded when its leader was started (a child run in
// a group of its own): the group id, which is the leader's pid, and the
// leader's start time in clock ticks after boot (/proc/<pid>/stat), which
// with the pid names that one process for the whole uptime.
struct RecordedGroup {
    long long pgid = -1;
    long long leader_start_ticks = -1;

    bool operator==(const RecordedGroup&) const = default;
};

// The record of the group that `pid` leads; nothing when it leads none, or
// its stat cannot be read.
std::optional<RecordedGroup> record_group_of(std::uint64_t pid);

// Ends a recorded group that is still the one recorded: its leader is
// there (running or not yet reaped) with the recorded start time, still
// leads that group, belongs to this user, and the group is neither this
// process's nor that of one of its ancestors. Then SIGTERM to the whole
// group, and SIGKILL once `grace` has passed with any member left. A leader
// that is gone or is another process (its pid reused) ends nothing:
// NotOurs.
EndResult end_recorded_group(const RecordedGroup& group,
                             std::chrono::milliseconds grace = kEndGrace);

// A process of this user as found by its executable, as it was when found:
// what names it for the whole uptime (pid and start time) and the file it
// runs (device and inode of /proc/<pid>/exe, which stay that file's after
// it is deleted) with the path it was started from.
struct ExeProcess {
    std::uint32_t pid = 0;
    long long start_ticks = -1;
    long long pgrp = -1;
    PathIdentity exe;
    std::string exe_path;           // started_from: the path it was started from
    std::vector<std::string> argv;  // its whole command line; empty when unreadable
};

// The path process `pid` was started from: /proc/<pid>/exe read as a link,
// without the " (deleted)" the system adds once that path no longer names
// the file (a path that itself ends so and still names the very file the
// process runs keeps it). Nothing when the link cannot be read (another
// user's process, or one that has ended).
std::optional<std::string> started_from(std::uint32_t pid);

// This user's processes for which `keep(exe_path, exe)` holds (the path
// each was started from and the file it runs), in ascending pid order;
// this process and its ancestors are left out.
using ExeFilter = std::function<bool(const std::string& exe_path, const PathIdentity& exe)>;
std::vector<ExeProcess> find_processes_by_exe(const ExeFilter& keep);

// Whether the process is still the one found: alive (a zombie counts as
// ended), this user's, the same start time and the same executable.
bool still_that_process(const ExeProcess& found);

enum class TermResult {
    Gone,     // it had ended, or the pid now names another process: nothing sent
    Sent,     // SIGTERM was sent to the process found
    Refused,  // the signal could not be sent
};

// SIGTERM to the process found, sent only after still_that_process holds
// for it (through a pid descriptor where the system has them, so that the
// process checked is the one signalled), and never to this process or an
// ancestor.
TermResult terminate_if_still(const ExeProcess& found);

}  // namespace rook::platform
