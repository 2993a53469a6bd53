#pragma once
// `plugin-end-processes [--purge] DIR...`: the uninstall's step that ends
// every process of this user started from the directories it is about to
// delete. Each DIR must be a directory of this program's plugin
// (plugin_files.h); one that is not refuses the whole command, and so does
// a command line without any (exit 2), ending nothing. A process counts
// when the path it was started from (/proc/<pid>/exe read as a link,
// without the " (deleted)" the system adds once the file is gone) lies in
// the directories, whatever it is called and whatever it runs: a listener
// (`poll`), a `ring` waiting for its reply, a psyche wrapper and its inner
// poll, a hook. Each is named (pid, command, perch) and sent SIGTERM, only
// after checking that the pid is still the process found (start time,
// executable, user); a psyche wrapper is stopped as `live stop` stops it.
// A process still there 10 s after SIGTERM is named as still running, and
// the command then exits 1. A process started from another path that runs
// the same file (a hard link to one of the plugin's files, which the
// uninstall does not delete) is named and left running.

#include <chrono>
#include <optional>
#include <string>

#include "platform/process_guard.h"

namespace rook {

// How a found process is named: its executable's file name followed by
// its command word (two for `live`), the perch its command line names (for
// `poll`, a `ring`'s FROM, the wrappers and the echo commune), and, for a
// psyche wrapper, the Self it serves.
struct ProcessName {
    std::string command;
    std::optional<std::string> perch;
    std::optional<std::string> wrapper_self;
};
ProcessName name_process(const platform::ExeProcess& process);

// How long a process gets after SIGTERM before it is named as still
// running: 10 s (ROOK_TEST_END_GRACE_SECS sets it in tests).
std::chrono::milliseconds end_grace();

}  // namespace rook
