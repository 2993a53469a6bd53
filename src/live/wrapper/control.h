#pragma once
// The wrapper's control messages: the init_signoff envelope that starts the
// Psyche's final session, the FIRE_ECHO_COMMUNE_NOW request for an echo
// commune at once, and the discard of init_signoff envelopes a new wrapper
// finds waiting from an earlier generation. Recognition is case-blind on an
// ASCII-lowered copy; values keep their letter case.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook::wrapper {

// A copy with A-Z lowered and every other byte kept: the form in which
// control messages and drop events are recognised.
std::string ascii_lower(std::string_view text);

// True when the ASCII-lowered message holds `<event type="init_signoff"`.
bool is_init_signoff_envelope(std::string_view msg);

struct FireEchoCommuneNow {
    std::string prior_uuid;
    bool forward_to_self = false;
    std::string source;  // "clear" or "compact"

    bool operator==(const FireEchoCommuneNow&) const = default;
};

// Reads the fields after the first "fire_echo_commune_now" token (any letter
// case) up to the first '<' or the end: prior_session (uuid shape),
// forward_to_self (true|false) and source (clear|compact), separated by
// white space, in any order; other keys and words without '=' are ignored.
// An invalid value or a missing key gives nothing.
std::optional<FireEchoCommuneNow> parse_fire_echo_commune_now(std::string_view msg);

// What the FIRE_ECHO_COMMUNE_NOW arm needs of the wrapper.
class FireDispatcher {
  public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                                const std::string& source) = 0;
    virtual void log_line(const std::string& msg) = 0;
};

// True when the message is a well-formed FIRE_ECHO_COMMUNE_NOW request that
// has been dispatched; false (after logging a parse failure with the length
// only, when the prefix was there) leaves it to the next arm.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view msg);

// Marks every undelivered init_signoff envelope in the perch's spool
// delivered, and logs how many through `log` (nothing when none, or when the
// spool cannot be read). Gives their texts, whose final communes the
// caller keeps (they never end a new wrapper, but their words count).
std::vector<std::string> drain_stale_init_signoffs(
    std::string_view psyche_id, const std::function<void(const std::string&)>& log);

}  // namespace rook::wrapper
