#pragma once
// `stop`: ending a perch's listener and taking the perch down with the soft
// stop (its record and spool stay, so messages sent afterwards wait in the
// spool for the next listener). A perch that has no listener is taken down
// too: the hooks of its session stop showing its messages until `setup`.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

struct ListenerEnd {
    std::vector<std::uint32_t> ended;     // listener processes that were ended
    std::vector<std::uint32_t> survived;  // listener processes still running
};

// Ends the perch's listener: the processes that the record's pid, the
// listener note and the registry row name, each only when it is this home
// tree's `poll <perch_id> ...` of this program (never the assistant host,
// an unrelated process or the caller itself): SIGTERM, SIGKILL after 2 s.
// A registry row left behind by a listener that is gone is removed.
ListenerEnd end_perch_listener(std::string_view perch_id, const std::filesystem::path& rookery);

// What `stop` prints for a perch it took down: "Stopped <id>: ", what it
// ended (the listener pids `ended`, or that the perch had no listener, or
// was already down when it had no `ready` either), and where messages to
// it wait and how to receive them again.
std::string stop_report(std::string_view id, const std::vector<std::uint32_t>& ended,
                        bool was_ready);

}  // namespace rook
