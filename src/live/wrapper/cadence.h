#pragma once
// When the psyche wrapper starts an echo commune: on its cadence, once the
// idle hook's `.more-done` sentinel in the Self perch has existed for the
// echo window, and at once on FIRE_ECHO_COMMUNE_NOW (the force path). Both
// start `rook _echo-commune` detached and never wait for it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook::wrapper {

// How old the sentinel must be before the cadence fires.
inline constexpr std::chrono::seconds kEchoCommuneWindow{900};
// The smallest pulse-interval override a fresh sentinel leaves.
inline constexpr std::uint64_t kShortPulseFloorSecs = 60;

// The window in force: kEchoCommuneWindow, or ROOK_TEST_ECHO_WINDOW_SECS
// when that is set to a whole number (tests only).
std::chrono::nanoseconds echo_commune_window();

using Age = std::chrono::nanoseconds;

struct EchoFireDecision {
    enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind = Kind::SkipNoSentinel;
    Age remaining{0};  // SkipSentinelFresh only: window - age, in (0, window]
    bool operator==(const EchoFireDecision&) const = default;
    // "Fire", "SkipNoSentinel", "SkipSentinelFresh(remaining=12.5s)".
    std::string describe() const;
};

// How long ago the file was created (birth time, else modification time);
// a creation time in the future gives the largest age there is. Nothing
// when the file cannot be examined.
std::optional<Age> sentinel_age(const std::filesystem::path& path);

EchoFireDecision decision(const std::filesystem::path& sentinel, Age window);
bool should_fire(const std::filesystem::path& sentinel, Age window);

// The pulse-interval override for a fresh sentinel: the remaining time
// rounded up to whole seconds, at least kShortPulseFloorSecs.
std::uint64_t fresh_sentinel_override(Age remaining);

// "_echo-commune", ["--force"], ["--forward-to-self"], session, self, psyche.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force,
                                          bool forward_to_self);

// The Self perch's recorded session id when it has the shape of a host
// session id; anything else counts as none, so no value can reach the
// child's parser as an option.
std::optional<std::string> self_session_for_echo(std::string_view self_id);

// What the cadence and force path need of the wrapper.
struct EchoSpawner {
    std::string self_id;
    std::string psyche_id;
    std::filesystem::path exe;
    std::function<void(const std::string&)> log;

    // Starts `exe` with build_inner_argv detached (own session, null
    // streams, the wrapper's environment and working directory).
    void fire_echo_commune_inner(std::string_view session_uuid, bool force,
                                 bool forward_to_self) const;
    // The cadence step: removes a due sentinel and fires for the Self's
    // session; gives the next poll's pulse-interval override for a fresh one.
    std::optional<std::uint64_t> fire_echo_commune_if_due(Age window) const;
    // FIRE_ECHO_COMMUNE_NOW: fires at once with --force.
    void fire_echo_commune_force(std::string_view prior_uuid, bool forward_to_self,
                                 std::string_view source) const;
};

}  // namespace rook::wrapper
