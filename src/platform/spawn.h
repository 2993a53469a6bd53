#pragma once
// Child processes on POSIX: fork and execve with an argument vector (no
// shell), standard input from /dev/null, and every descriptor other than the
// child's own standard streams closed before the program starts. An exec
// failure (missing program, no permission) reaches the caller through a
// close-on-exec status pipe, so a failed start is never reported as a pid.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace rook::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

enum class EnvMode {
    Replace,  // the pairs are the child's whole environment (none: inherit)
    Overlay,  // each pair is set on top of the inherited environment
};

struct CaptureResult {
    int exit_code = 0;  // -1 when a signal ended the child
    std::string out;
    std::string err;
};

enum class CaptureError { StdoutPipe, StderrPipe, StartFailed };

// Starts the child with both outputs piped, reads standard output on a second
// thread while the calling thread reads standard error, and waits for the
// child only after both pipes have ended. With EnvMode::Replace an empty list
// inherits the caller's environment.
Result<CaptureResult, CaptureError> run_capture(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const EnvPairs& env, EnvMode mode);

// Starts a detached child: its own session (setsid), all three standard
// streams on /dev/null, reparented to init at once (double fork), so it is
// never a zombie of the caller and keeps running after the caller exits.
// Gives the child's pid, or a short error text (for example
// "exec failed: No such file or directory"). A `pass_fd` of 0 or more stays
// open in the child as descriptor kPassedFd; every other descriptor above
// the standard three is closed.
inline constexpr int kPassedFd = 4;
Result<std::uint32_t> start_detached(const std::filesystem::path& program,
                                     const std::vector<std::string>& args, const EnvPairs& env,
                                     EnvMode mode, int pass_fd = -1);

// Runs the child with the caller's standard streams and waits for it. Gives
// the exit code (-1 when a signal ended it) or a short error text.
Result<int> run_inherit_stdio(const std::filesystem::path& program,
                              const std::vector<std::string>& args, const EnvPairs& env,
                              EnvMode mode);

// The program file execve will be given: a name without '/' is looked up in
// the caller's PATH; nothing when no executable file is found.
std::optional<std::filesystem::path> resolve_program(const std::filesystem::path& program);

}  // namespace rook::platform
