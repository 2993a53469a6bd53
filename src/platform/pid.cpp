/*
 * Guards each pid with one range check before kill or /proc sees it, then judges liveness first by
 * a null signal and then by the stat text.
 */
#include "platform/pid.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <string>

#include "platform/proc_file.h"

namespace rook::platform {

std::optional<pid_t> usable_pid(std::uint64_t pid) {
    // kill reads 0 as the caller's own group and negative values as groups, so neither may come
    // out of the cast.
    if (pid == 0 || pid > static_cast<std::uint64_t>(INT_MAX)) return std::nullopt;
    return static_cast<pid_t>(pid);
}

std::optional<char> process_state(std::uint64_t pid) {
    auto p = usable_pid(pid);
    if (!p) return std::nullopt;
    const auto stat = read_proc_stat(std::to_string(*p));
    if (!stat) return std::nullopt;
    return stat->state;
}

bool pid_alive(std::uint64_t pid) {
    return pid_alive_started_by(pid, std::nullopt);
}

bool pid_alive_started_by(std::uint64_t pid, std::optional<std::int64_t> latest_start_ms) {
    auto p = usable_pid(pid);
    if (!p) return false;
    // Signal 0 delivers nothing and only tests existence; EPERM still proves that the process is
    // there.
    if (::kill(*p, 0) != 0 && errno != EPERM) return false;
    const auto stat = read_proc_stat(std::to_string(*p));
    if (!stat) return true;  // the signal found it; /proc says nothing more
    // A zombie has ended; only its exit status is left for its parent.
    if (stat->state == 'Z' || stat->state == 'X') return false;
    if (!latest_start_ms) return true;
    const auto started = start_ticks_to_epoch_ms(stat->start_ticks);
    // With a latest start of 5000, a start of 5000 passes and 5001 does not.
    return !started || *started <= *latest_start_ms;
}

bool signal_pid(std::uint64_t pid, int sig) {
    auto p = usable_pid(pid);
    if (!p) return false;
    return ::kill(*p, sig) == 0;
}

}  // namespace rook::platform
