#pragma once
// Registering a perch: its directory, its info.json record and its `ready`
// file. Used by `setup` and by `poll --setup`.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/result.h"
#include "common/records/types.h"

namespace rook {

struct PerchSetup {
    std::string id;
    std::string mode;
    PerchState state = PerchState::Listener;
    uint32_t pid = 0;                       // the process that owns the perch
    std::optional<std::string> session_id;  // generated when absent
    // The session that set the perch up (the record's parent_pid); the
    // assistant process above this one, else this one's parent, when absent.
    std::optional<uint32_t> parent_pid = std::nullopt;
};

// The session id a set-up records: the given one, else ROOK_SESSION_ID when
// set and not empty, else a generated one.
std::string choose_session_id(const std::optional<std::string>& given);

// Writes the perch's info.json (atomically) and its `ready` file, and
// records the current project in its history. The id must be checked
// before.
Status<> setup_perch(const PerchSetup& setup);

}  // namespace rook
