/*
 * Gives a refusal text when the effective user id is 0, unless the override variable holds exactly
 * "1".
 */
#include "common/process/psyche_user.h"

#include <unistd.h>

#include <cstdlib>

namespace rook {

std::optional<std::string> psyche_user_refusal() {
    if (::geteuid() != 0) return std::nullopt;
    // getenv needs a terminated string, which a string_view does not promise.
    const char* allow = std::getenv(std::string(kAllowRootPsycheEnv).c_str());
    if (allow != nullptr && std::string_view(allow) == "1") return std::nullopt;
    return "running as root: the assistant host refuses --dangerously-skip-permissions for root, "
           "so no Psyche can run for this user";
}

}  // namespace rook
