/*
 * Decides when an echo commune is due and spawns it. On the cadence path, decision() turns the
 * sentinel file's age and the window into one of three outcomes, and fire_echo_commune_if_due
 * answers with nothing, a shorter wait, or a removed sentinel and a spawn. The force path ignores
 * the sentinel and goes straight to the spawn. The sentinel file is the only state kept between
 * calls, and a failed spawn is logged but not reported to the caller.
 */
#include "live/wrapper/cadence.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/win_spawn.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "platform/file_stamp.h"
#include "hooks/hook_idle.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint64_t> env_whole_number(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    std::string_view text(v);
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first character that is no digit, so \"900s\" parses as 900 with
    // text left over and is refused here; a minus sign or an overflow already gives an error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

}  // namespace

std::chrono::nanoseconds echo_commune_window() {
    // The bound keeps the conversion to nanoseconds in range: 10^9 seconds are 10^18 ns, and a
    // signed 64-bit count holds about 9.2 * 10^18. Larger values fall back to the default, while 0
    // is accepted and makes any existing sentinel due.
    if (auto secs = env_whole_number("ROOK_TEST_ECHO_WINDOW_SECS"); secs && *secs < 1000000000) {
        return std::chrono::seconds(*secs);
    }
    return kEchoCommuneWindow;
}

std::string EchoFireDecision::describe() const {
    switch (kind) {
        case Kind::Fire:
            return "Fire";
        case Kind::SkipNoSentinel:
            return "SkipNoSentinel";
        case Kind::SkipSentinelFresh: {
            char buf[64];
            // Three decimals are always printed, so 12.5 seconds read \"remaining=12.500s\".
            std::snprintf(buf, sizeof buf, "SkipSentinelFresh(remaining=%.3fs)",
                          std::chrono::duration<double>(remaining).count());
            return buf;
        }
    }
    return "Unknown";
}

std::optional<Age> sentinel_age(const fs::path& path) {
    const auto born = platform::file_creation_time(path);
    if (!born) return std::nullopt;
    const auto now = std::chrono::system_clock::now();
    // A negative age would hold the sentinel fresh until the clock caught up; the largest age
    // makes it due instead.
    if (*born > now) return Age::max();  // the clock was set back
    return std::chrono::duration_cast<Age>(now - *born);
}

EchoFireDecision decision(const fs::path& sentinel, Age window) {
    std::error_code ec;
    // The error_code overload does not throw, and a path that cannot be checked counts as absent.
    if (!fs::exists(sentinel, ec)) return {EchoFireDecision::Kind::SkipNoSentinel, Age{0}};
    const auto age = sentinel_age(sentinel);
    // A sentinel that exists but has no readable age fires rather than waiting forever. An age
    // equal to the window fires too, so the remainder below is above zero: a window of 900 s and
    // an age of 600 s leave 300 s.
    if (!age || *age >= window) return {EchoFireDecision::Kind::Fire, Age{0}};
    return {EchoFireDecision::Kind::SkipSentinelFresh, window - *age};
}

bool should_fire(const fs::path& sentinel, Age window) {
    return decision(sentinel, window).kind == EchoFireDecision::Kind::Fire;
}

std::uint64_t fresh_sentinel_override(Age remaining) {
    // 300.2 s become 301; 12.5 s become 13 and are then lifted to the floor of 60. The clamp at 0
    // comes before the unsigned cast, where a negative count would turn into a huge wait.
    const auto secs = std::chrono::ceil<std::chrono::seconds>(remaining).count();
    return std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(secs, 0)),
                                   kShortPulseFloorSecs);
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self) {
    std::vector<std::string> argv{"_echo-commune"};
    if (force) argv.emplace_back("--force");
    if (forward_to_self) argv.emplace_back("--forward-to-self");
    argv.emplace_back(session_uuid);
    argv.emplace_back(self_id);
    argv.emplace_back(psyche_id);
    return argv;
}

std::optional<std::string> self_session_for_echo(std::string_view self_id) {
    auto info = read_perch_info(self_id);
    if (!info || !is_uuid_shape(info->session_id)) return std::nullopt;
    return info->session_id;
}

void EchoSpawner::fire_echo_commune_inner(std::string_view session_uuid, bool force,
                                          bool forward_to_self) const {
    auto argv = build_inner_argv(session_uuid, self_id, psyche_id, force, forward_to_self);
    auto pid = spawn_detached_no_inherit(exe, argv, {});
    // The logger is optional, and calling an empty std::function would throw.
    if (!log) return;
    if (pid) {
        log("[ECHO-FIRE] spawned _echo-commune pid=" + std::to_string(pid.value()) +
            " session=" + std::string(session_uuid) + " force=" + (force ? "true" : "false") +
            " forward_to_self=" + (forward_to_self ? "true" : "false"));
    } else {
        log("[ECHO-FIRE] spawn FAILED: " + pid.error());
    }
}

std::optional<std::uint64_t> EchoSpawner::fire_echo_commune_if_due(Age window) const {
    const fs::path sentinel = more_done_path(self_id);
    const EchoFireDecision d = decision(sentinel, window);
    switch (d.kind) {
        case EchoFireDecision::Kind::SkipNoSentinel:
            return std::nullopt;
        case EchoFireDecision::Kind::SkipSentinelFresh: {
            const auto secs = fresh_sentinel_override(d.remaining);
            // The loop may shorten the next wait to this, never lengthen
            // it; the inner poll logs the wait it uses.
            if (log)
                log("[ECHO-CADENCE] " + d.describe() + " asks for a wake-up within " +
                    std::to_string(secs) + "s");
            // The sentinel stays in place, so its age keeps growing towards the window.
            return secs;
        }
        case EchoFireDecision::Kind::Fire:
            break;
    }
    // A fired sentinel goes, so the next idle write starts a new age and
    // later iterations do not fire again.
    std::error_code ec;
    fs::remove(sentinel, ec);
    // The sentinel is already gone here, so a Self without a session id uses up this turn and the
    // next one needs a new sentinel.
    const auto session = self_session_for_echo(self_id);
    if (!session) {
        if (log) log("[ECHO-CADENCE] sentinel due but the Self has no session id; not firing");
        return std::nullopt;
    }
    if (log) log("[ECHO-CADENCE] sentinel due, firing for session " + *session);
    fire_echo_commune_inner(*session, false, false);
    return std::nullopt;
}

void EchoSpawner::fire_echo_commune_force(std::string_view prior_uuid, bool forward_to_self,
                                          std::string_view source) const {
    if (log) {
        log("[FIRE-EC] spawning _echo-commune --force prior_session=" + std::string(prior_uuid) +
            " forward_to_self=" + (forward_to_self ? "true" : "false") +
            " source=" + std::string(source));
    }
    // The session comes from the caller and not from the Self's perch record, and the sentinel is
    // left alone.
    fire_echo_commune_inner(prior_uuid, true, forward_to_self);
}

}  // namespace rook::wrapper
