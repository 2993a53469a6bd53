/*
 * Finds an agent's drop files, picks out those not yet announced and sends an event for each to
 * its Psyche. The caller owns the `emitted` set and must pass the same one on every scan, as it is
 * the only memory of what was announced.
 */
#include "messaging/file_drop.h"

#include <system_error>

#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "messaging/events.h"
#include "messaging/send.h"

namespace rook {

namespace fs = std::filesystem;

std::vector<Drop> scan_drop_files(const fs::path& dir, std::string_view agent_id) {
    std::vector<Drop> drops;
    for (std::string_view kind : {"commune", "signoff"}) {
        fs::path candidate =
            dir / ".claude" / (std::string(agent_id) + "-" + std::string(kind) + ".md");
        std::error_code ec;
        if (!fs::exists(candidate, ec) || ec) {
            continue;
        }
        // The canonical path is the key for deduplication. If resolving fails, for example because
        // the file has just vanished, the path as built serves instead.
        fs::path resolved = fs::canonical(candidate, ec);
        if (ec) {
            resolved = candidate;
        }
        drops.push_back(Drop{std::string(kind), to_forward_slash(resolved)});
    }
    return drops;
}

std::vector<Drop> dedupe_drops(std::set<std::string>& emitted, const std::vector<Drop>& drops) {
    std::set<std::string> present;
    for (const auto& d : drops) {
        present.insert(d.path);
    }
    // Forgetting absent paths lets a file that is removed and later left again be announced again,
    // provided a scan ran in between. New content at a path still present is not noticed.
    std::erase_if(emitted, [&](const std::string& p) { return !present.contains(p); });
    std::vector<Drop> fresh;
    for (const auto& d : drops) {
        if (emitted.insert(d.path).second) {
            fresh.push_back(d);
        }
    }
    return fresh;
}

// The result begins "<EVENT " and ends "</EVENT>", the form that body_is_typed_event_envelope
// accepts, so it is passed through without being wrapped in a second envelope.
std::string compose_file_drop_event(std::string_view kind, std::string_view path,
                                    std::string_view from) {
    return "<EVENT type=\"file_drop\" kind=\"" + event_attr_escape(kind) + "\" path=\"" +
           event_attr_escape(path) + "\" from=\"" + event_attr_escape(from) + "\"></EVENT>";
}

void announce_drop_files(std::string_view self_id, const fs::path& dir,
                         std::set<std::string>& emitted) {
    auto fresh = dedupe_drops(emitted, scan_drop_files(dir, self_id));
    std::string psyche_id = psyche_id_for(self_id);
    for (const auto& drop : fresh) {
        deliver_body(psyche_id, self_id, compose_file_drop_event(drop.kind, drop.path, self_id));
    }
}

}  // namespace rook
