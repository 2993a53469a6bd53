/*
 * Limits drop warnings per uid: a drop either yields a warning line or only raises that user's
 * count, which the next line reports and resets.
 */
#include "common/transport/peer_drop_warnings.h"

namespace rook {

std::optional<std::string> PeerDropWarnings::dropped(const std::string& perch, std::uint32_t uid,
                                                     std::chrono::steady_clock::time_point now) {
    auto [it, first] = users_.try_emplace(uid);
    PerUser& user = it->second;
    // `first` lets a new uid warn at once, whatever `now` is. Drops at 0, 10, 20 and 61 s warn at
    // 0 and 61, the latter with "2 more".
    if (!first && now - user.last < kInterval) {
        ++user.since;
        return std::nullopt;
    }
    std::string line = "dropped a connection to perch '" + perch +
                       "' from a process of another user (uid " + std::to_string(uid) + ")";
    if (user.since > 0) {
        line += ", and " + std::to_string(user.since) + " more from that user since the last warning";
    }
    line += first ? "; more from that user are counted, with at most one warning a minute"
                  : "";
    user.last = now;
    user.since = 0;
    return line;
}

}  // namespace rook
