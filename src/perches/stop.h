#pragma once
// `stop`: ending a perch's listener and taking the perch down with the soft
// stop (its record and spool stay, so messages sent afterwards wait in the
// spool for the next listener).

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace rook {

struct ListenerEnd {
    std::vector<std::uint32_t> ended;     // listener processes that were ended
    std::vector<std::uint32_t> survived;  // listener processes still running
};

// Ends the perch's listener: the processes that the record's pid and the
// registry row's pid name, each only when it runs this program as
// `poll <perch_id> ...` (never the assistant host, an unrelated process or
// the caller itself): SIGTERM, SIGKILL after 2 s. A registry row left behind
// by a listener that is gone is removed.
ListenerEnd end_perch_listener(std::string_view perch_id, const std::filesystem::path& rookery);

}  // namespace rook
