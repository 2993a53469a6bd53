/*
 * Prints the calling session's perch id on standard output, or exits 1 with only a message on
 * standard error.
 */
#include "messaging/whoami.h"

#include <cstdio>
#include <cstdlib>

#include "cli/handlers.h"
#include "common/transport/perch_lookup.h"

namespace rook {

std::optional<std::string> whoami_perch() {
    std::optional<std::string_view> session;
    // An empty variable counts as unset: the lookup then gets no session id, not an empty one.
    if (const char* env = std::getenv("ROOK_SESSION_ID"); env != nullptr && *env != '\0') {
        session = env;
    }
    return find_own_perch(session);
}

int handle_whoami(const cli::Whoami&) {
    const auto perch = whoami_perch();
    if (!perch) {
        std::fprintf(stderr, "No active perch belongs to this session\n");
        return 1;
    }
    std::printf("%s\n", perch->c_str());
    return 0;
}

}  // namespace rook
