#pragma once
// `plugin-end-processes [--purge] DIR...`: the uninstall's step that ends
// every process of this user running an executable file it is about to
// delete. A process counts when the file it runs (/proc/<pid>/exe: device
// and inode, which stay that file's after it is deleted) is a regular file
// under one of the directories, whatever it is called and whatever it
// runs: a listener (`poll`), a `ring` waiting for its reply, a psyche
// wrapper and its inner poll, a hook. Each is named (pid, command, perch)
// and sent SIGTERM, only after checking that the pid is still the process
// found (start time, executable, user); a psyche wrapper is stopped as
// `live stop` stops it. A process still there 10 s after SIGTERM is named
// as still running, and the command then exits 1.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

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

// The regular files under `dirs` (each a directory, searched without
// following links, or a regular file), by device and inode.
std::vector<platform::PathIdentity> files_under(const std::vector<std::string>& dirs);

// How long a process gets after SIGTERM before it is named as still
// running: 10 s (ROOK_TEST_END_GRACE_SECS sets it in tests).
std::chrono::milliseconds end_grace();

}  // namespace rook
