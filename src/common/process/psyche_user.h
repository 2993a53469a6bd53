#pragma once
// Whether a Psyche can run for the user this program runs as. The assistant
// host refuses --dangerously-skip-permissions, which every run of a Psyche
// needs, to root: `live start`, `revive`, `fork` and `reboot` refuse at once
// for root, and `doctor` says why.

#include <optional>
#include <string>
#include <string_view>

namespace rook {

// Tests only: "1" lets a Psyche run for root, for a test suite that runs as
// root with a stand-in assistant that accepts it.
inline constexpr std::string_view kAllowRootPsycheEnv = "ROOK_TEST_ALLOW_ROOT_PSYCHE";

// Why no Psyche can run for this user ("running as root: ..."), or nothing
// when one can.
std::optional<std::string> psyche_user_refusal();

}  // namespace rook
