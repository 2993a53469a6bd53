#include "live/wrapper/lifecycle.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/process/handoff.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "live/wrapper/boot.h"
#include "live/wrapper/runs.h"
#include "platform/spawn.h"

namespace rook::wrapper {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// The current UNIX time, a clock set before 1970 counting as 1970.
std::int64_t now_epoch() {
    return std::max<std::int64_t>(unix_now(), 0);
}

// Replaces the file's content with `text` (a plain write, no rename).
std::string write_plain(const fs::path& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::strerror(errno);
    std::string error;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0 && error.empty()) error = std::strerror(errno);
    return error;
}

}  // namespace

std::int64_t instant_to_epoch(Instant instant) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - instant).count();
    return now_epoch() - static_cast<std::int64_t>(elapsed);
}

Instant epoch_to_instant(std::int64_t epoch) {
    Instant now = steady::now();
    std::int64_t ago = now_epoch() - epoch;
    if (ago <= 0) return now;
    // The monotonic clock's count is signed: an instant before its own
    // epoch (a machine up for less than `ago`) is still a valid instant.
    // Only a distance the count cannot hold gives now.
    using Rep = Instant::duration::rep;
    constexpr std::int64_t kMaxBackSecs = std::numeric_limits<Rep>::max() / 1'000'000'000 / 4;
    if (ago > kMaxBackSecs) return now;
    return now - std::chrono::seconds(ago);
}

bool refresh_due(Instant fresh) {
    return steady::now() - fresh > std::chrono::seconds(DAILY_REFRESH_SECS);
}

void refresh_session(WrapperState& state) {
    state.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    init_session(state);
    state.last_fresh_launch = steady::now();
    emit_inwrapper_boot(state.self_id, state.session_uuid);
}

Result<std::uint32_t> start_successor(const WrapperState& state, const fs::path& target) {
    WrapperHandoffState handed{state.session_uuid, state.gen,
                               instant_to_epoch(state.last_fresh_launch)};
    if (auto written = write_wrapper_state(state.psyche_id, handed); !written) {
        state.log("HANDOFF wrapper: state write failed: " + written.error().message());
    }

    std::vector<std::string> args = {"_psyche-wrapper", state.self_id,
                                     std::to_string(state.period), std::to_string(state.gen),
                                     state.session_name};
    platform::EnvPairs env = {{std::string(WRAPPER_HANDOFF_ENV), "1"}};
    auto started = platform::start_detached(target, args, env, platform::EnvMode::Overlay);
    if (!started) {
        state.log("HANDOFF wrapper: spawn_detached returned err");
        return err(started.error());
    }
    std::uint32_t pid = started.value();

    fs::path pid_file = psyche_wrapper_pid_file(state.self_id);
    if (std::string error = write_plain(pid_file, std::to_string(pid)); !error.empty()) {
        state.log("HANDOFF wrapper: failed to update pid file " + pid_file.string() + ": " + error);
    }
    if (auto info = read_perch_info(state.psyche_id)) {
        info->pid = PidValue::Number(pid);
        (void)atomic_write_string(info_file(state.psyche_id), info->to_json());
    }
    return pid;
}

void perform_wrapper_handoff(const WrapperState& state, const fs::path& target) {
    auto started = start_successor(state, target);
    if (!started) return;
    state.log("HANDOFF wrapper: new pid=" + std::to_string(started.value()) + ", exiting");
    std::_Exit(0);
}

}  // namespace rook::wrapper
