#pragma once
// Starting child processes: no shell, every argument passed whole, no
// standard input, and no descriptor inherited except the child's own pipes.
//
// The capturing start collects both outputs (standard output on a second
// thread while the calling thread reads standard error), waits for the child
// only after both pipes have ended, and returns its exit code. The detached
// start gives the child its own session, the null device as its standard
// streams, does not wait for it and returns its pid; the child is never left
// as a zombie of the caller.
//
// Environment rule for both: an empty list lets the child inherit the
// caller's environment; a non-empty list becomes the child's whole
// environment.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook {

using EnvList = std::vector<std::pair<std::string, std::string>>;

struct CapturedOutput {
    int exit_code = 0;  // -1 when the child was ended by a signal
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Errors: "CreatePipe (stdout) failed", "CreatePipe (stderr) failed",
// "CreateProcessW failed" (the program does not exist or cannot be started).
Result<CapturedOutput> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvList& env);

// The detached child's process id, or a short error text; a child that
// cannot be started (missing program, exec refused) is reported as an error.
Result<std::uint32_t> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvList& env);

}  // namespace rook
