/*
 * Keeps one wrapper process serving a Psyche and moves that role on: a file lock admits a single
 * holder, a daily check renews the session, and a handoff starts a successor program and waits for
 * its word. During a handoff the old process writes its session to disk, spawns the target and
 * exits only once the successor has confirmed. If that fails it carries on serving, and a hold
 * kept in the shared state keeps the same unchanged file from being tried again until a growing
 * back-off has passed. Steady-clock instants are turned into UNIX seconds for the written state,
 * since a steady count has no meaning as a calendar time.
 */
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

#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/home/wrapper_state.h"
#include "common/process/handoff.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "live/wrapper/boot.h"
#include "live/wrapper/runs.h"
#include "live/wrapper_process.h"
#include "common/base/text.h"
#include "platform/file_io.h"
#include "platform/process_guard.h"
#include "platform/ready_signal.h"
#include "platform/spawn.h"

namespace rook::wrapper {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

namespace {

// The current UNIX time, a clock set before 1970 counting as 1970.
std::int64_t now_epoch() {
    return std::max<std::int64_t>(unix_now(), 0);
}

// Replaces the file's content with `text` (a plain write, no rename, never
// through a symbolic link in its place); the error text, empty on success.
std::string write_plain(const fs::path& path, const std::string& text) {
    auto written = platform::write_file_nofollow(path, text, platform::WriteMode::Truncate, 0600);
    return written ? std::string() : written.error().message();
}

}  // namespace

// Works by distance from now: an instant 90 s back, with the UNIX time at 1,000,000, gives
// 999,910. Fractions of a second are cut off.
std::int64_t instant_to_epoch(Instant instant) {
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - instant).count();
    return now_epoch() - static_cast<std::int64_t>(elapsed);
}

// The inverse of instant_to_epoch, again by distance from now. An epoch equal to or later than the
// present gives now, so the result never lies in the future.
Instant epoch_to_instant(std::int64_t epoch) {
    Instant now = steady::now();
    std::int64_t ago = now_epoch() - epoch;
    if (ago <= 0) return now;
    // The monotonic clock's count is signed: an instant before its own
    // epoch (a machine up for less than `ago`) is still a valid instant.
    // Only a distance the count cannot hold gives now.
    using Rep = Instant::duration::rep;
    // With a 64-bit nanosecond count this is 2,305,843,009 s, about 73 years. Dividing by four
    // leaves room for the subtraction from now below.
    constexpr std::int64_t kMaxBackSecs = std::numeric_limits<Rep>::max() / 1'000'000'000 / 4;
    if (ago > kMaxBackSecs) return now;
    return now - std::chrono::seconds(ago);
}

// The lock lasts as long as the returned FileLock is held, so the caller must keep it. The
// directory is made first because the lock file lives in it.
Result<platform::FileLock> take_wrapper_lock(std::string_view self_id,
                                             std::chrono::milliseconds wait) {
    const fs::path dir = perch_dir(psyche_id_for(self_id));
    if (auto ec = create_private_directories(dir)) {
        return err("cannot create " + dir.string() + ": " + ec.message());
    }
    auto lock = platform::FileLock::open(dir / WRAPPER_LOCK_NAME);
    if (!lock) return err(lock.error());
    // A zero or negative wait means a single try without blocking.
    const bool held = wait.count() > 0 ? lock.value().lock_within(wait) : lock.value().try_lock();
    if (held) return std::move(lock.value());
    std::string holder;
    for (std::uint64_t pid : find_psyche_wrappers(self_id)) {
        // The search can list this very process, which is not the holder being looked for. If no
        // other is found, the error simply carries no pid.
        if (pid != static_cast<std::uint64_t>(::getpid())) {
            holder = " (pid " + std::to_string(pid) + ")";
            break;
        }
    }
    return err("another psyche wrapper of " + std::string(self_id) + " is running" + holder);
}

// The comparison is strict: a session aged exactly DAILY_REFRESH_SECS is not due yet.
bool refresh_due(Instant fresh) {
    return steady::now() - fresh > std::chrono::seconds(DAILY_REFRESH_SECS);
}

void refresh_session(WrapperState& state) {
    state.log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
    const bool fresh = init_session(state);
    // A failed start keeps the current session; the next try is a day away.
    state.last_fresh_launch = steady::now();
    if (fresh) emit_inwrapper_boot(state.self_id, state.session_uuid);
}

std::chrono::seconds handoff_backoff_first() {
    const char* v = std::getenv("ROOK_TEST_HANDOFF_BACKOFF_SECS");
    if (v == nullptr) return HANDOFF_BACKOFF_FIRST;
    auto secs = text::parse_count(v);
    // Accepts 1 to 86,400 seconds; anything else falls back to the default. Zero is refused
    // because doubling it would stay zero and never hold anything back.
    if (!secs || *secs == 0 || *secs > 86'400) return HANDOFF_BACKOFF_FIRST;
    return std::chrono::seconds(*secs);
}

// A hold applies only while both the path and the file's identity match, so a replaced binary may
// be tried at once.
bool handoff_allowed(const WrapperState& state, const fs::path& target) {
    if (!state.handoff_hold) return true;
    const auto& hold = *state.handoff_hold;
    if (hold.target != target || hold.identity != platform::file_identity(target)) return true;
    return steady::now() >= hold.not_before;
}

// The successor's half of the handoff: it releases the old wrapper from its wait in
// start_successor. Without the variable, in an ordinary start, it does nothing.
void confirm_takeover() {
    const std::string name(HANDOFF_CONFIRM_FD_ENV);
    const char* fd = std::getenv(name.c_str());
    if (fd == nullptr) return;
    // Copied before unsetenv, which may invalidate the pointer from getenv. Unsetting keeps later
    // child processes from inheriting the variable.
    const std::string text(fd);
    ::unsetenv(name.c_str());
    (void)platform::send_ready(text);
}

Result<std::uint32_t> start_successor(const WrapperState& state, const fs::path& target) {
    WrapperHandoffState handed{state.session_uuid, state.gen,
                               instant_to_epoch(state.last_fresh_launch)};
    // Written before the spawn so that the state is on disk when the successor starts. A failed
    // write is logged and does not stop the handoff.
    if (auto written = write_wrapper_state(state.psyche_id, handed); !written) {
        state.log("HANDOFF wrapper: state write failed: " + written.error().message());
    }

    auto signal = platform::ReadySignal::create();
    if (!signal) {
        state.log("HANDOFF wrapper: spawn_detached returned err");
        return err(signal.error());
    }
    std::vector<std::string> args = {"_psyche-wrapper", state.self_id,
                                     std::to_string(state.period), std::to_string(state.gen),
                                     state.session_name};
    platform::EnvPairs env = {{std::string(WRAPPER_HANDOFF_ENV), "1"},
                              {std::string(HANDOFF_CONFIRM_FD_ENV),
                               std::to_string(platform::kPassedFd)}};
    auto started = platform::start_detached(target, args, env, platform::EnvMode::Overlay,
                                            signal.value().child_end());
    // Closed on success and failure alike. While this process kept its own copy open, a
    // successor's early exit could not show as Closed and would be noticed only at the timeout.
    signal.value().close_child_end();
    if (!started) {
        state.log("HANDOFF wrapper: spawn_detached returned err");
        return err(started.error());
    }
    std::uint32_t pid = started.value();

    // The old wrapper waits here, polling nothing, so that two wrappers
    // never serve the Psyche's spool at once.
    switch (signal.value().wait(HANDOFF_CONFIRM_WAIT)) {
        case platform::ReadySignal::Outcome::Ready:
            break;
        case platform::ReadySignal::Outcome::Closed:
            state.log("HANDOFF wrapper: successor pid=" + std::to_string(pid) +
                      " exited before taking over");
            return err(std::string("successor exited"));
        case platform::ReadySignal::Outcome::TimedOut:
            // The silent successor is ended because this wrapper resumes serving after the error,
            // and a late takeover would make two.
            state.log("HANDOFF wrapper: successor pid=" + std::to_string(pid) +
                      " did not take over within " +
                      std::to_string(HANDOFF_CONFIRM_WAIT.count()) + " s; ending it");
            (void)platform::end_this_program_group(pid, psyche_wrapper_match(state.self_id));
            return err(std::string("successor silent"));
    }

    // The pid file and perch record change only after the confirmation, so a failed handoff leaves
    // them naming this process. Errors from here on do not undo the takeover.
    fs::path pid_file = psyche_wrapper_pid_file(state.self_id);
    if (std::string error = write_plain(pid_file, std::to_string(pid)); !error.empty()) {
        state.log("HANDOFF wrapper: failed to update pid file " + pid_file.string() + ": " + error);
    }
    if (auto info = read_perch_info(state.psyche_id)) {
        info->pid = PidValue::Number(pid);
        (void)write_perch_record(state.psyche_id, info->to_json());
    }
    return pid;
}

// Does not return on success: _Exit ends the process without running destructors or atexit
// handlers. On failure it returns with a new hold set.
void perform_wrapper_handoff(WrapperState& state, const fs::path& target) {
    auto started = start_successor(state, target);
    if (started) {
        state.log("HANDOFF wrapper: new pid=" + std::to_string(started.value()) + ", exiting");
        std::_Exit(0);
    }
    // This wrapper goes on: its session stays published, and the same file
    // waits for its back-off.
    (void)write_wrapper_state(state.psyche_id,
                              WrapperHandoffState{state.session_uuid, state.gen,
                                                  instant_to_epoch(state.last_fresh_launch)});
    WrapperState::HandoffHold hold;
    hold.target = target;
    hold.identity = platform::file_identity(target);
    // Only the path is compared here, so repeated failures at one path double the wait, for
    // example 10, 20, 40 s, up to HANDOFF_BACKOFF_MAX. Another path starts over and replaces the
    // single hold.
    const bool same = state.handoff_hold && state.handoff_hold->target == target;
    hold.backoff = same ? std::min(state.handoff_hold->backoff * 2, HANDOFF_BACKOFF_MAX)
                        : handoff_backoff_first();
    // Counted from the end of the failed attempt, so time spent waiting for the successor does not
    // shorten the back-off.
    hold.not_before = steady::now() + hold.backoff;
    state.handoff_hold = hold;
    state.log("HANDOFF wrapper: holding " + target.string() + " back for " +
              std::to_string(hold.backoff.count()) + " s unless it changes");
}

}  // namespace rook::wrapper
