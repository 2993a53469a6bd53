/*
 * Settles which id a live command acts on. A given id wins outright and the session's perch is
 * then not looked up; from either source the id must pass validate_agent_id, and a refusal is
 * already printed when the caller gets nothing.
 */
#include "live/addressed.h"

#include <cstdio>

#include "common/records/id_validate.h"
#include "messaging/whoami.h"

namespace rook {

std::optional<std::string> addressed_self(const char* command, const char* what,
                                          const std::optional<std::string>& given) {
    std::string id;
    if (given) {
        id = *given;
    } else if (auto own = whoami_perch()) {
        id = *own;
    } else {
        std::fprintf(stderr, "%s: no %s given and no perch belongs to this session\n", command,
                     what);
        return std::nullopt;
    }
    if (auto valid = validate_agent_id(id); !valid) {
        std::fprintf(stderr, "%s: %s\n", command, valid.error().display().c_str());
        return std::nullopt;
    }
    return id;
}

}  // namespace rook
