#include "platform/pid.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/proc_file.h"

namespace rook::platform {

std::optional<pid_t> usable_pid(std::uint64_t pid) {
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::optional<char> process_state(std::uint64_t pid) {
    auto p = usable_pid(pid);
    if (!p) return std::nullopt;
    const std::string line = read_proc_file("/proc/" + std::to_string(*p) + "/stat");
    // "pid (comm) S ...": the name may hold blanks and parentheses, so the
    // state follows the last closing parenthesis.
    auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
    return line[close + 2];
}

bool pid_alive(std::uint64_t pid) {
    auto p = usable_pid(pid);
    if (!p) return false;
    if (::kill(*p, 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status is left for its parent.
    auto state = process_state(pid);
    return !(state && (*state == 'Z' || *state == 'X'));
}

bool signal_pid(std::uint64_t pid, int sig) {
    auto p = usable_pid(pid);
    if (!p) return false;
    return ::kill(*p, sig) == 0;
}

}  // namespace rook::platform
