/*
 * Looks up one session in the cache text. A strict scan of the compact form runs first; when it
 * gives nothing, the text is parsed as JSON and the member is taken from that value. Both paths
 * must give the same answer, so a change to the accepted forms belongs in both.
 */
#include "common/transport/session_cache.h"

#include "common/base/json_text.h"
#include "common/records/compact_record.h"

namespace rook {

namespace {

// The compact form: {"key":"text"} or {"key":{"none":"text"}} members, no
// white space, no escapes. Gives nothing for any other text.
std::optional<SessionCacheEntry> find_compact(std::string_view text, std::string_view session_id) {
    CompactScanner in(text);
    SessionCacheEntry found;
    if (!in.take('{')) return std::nullopt;
    // An empty object is a valid answer with neither field set, unlike nullopt, which sends the
    // caller to the full parse.
    if (in.take('}')) return in.at_end() ? std::optional(found) : std::nullopt;
    do {
        auto key = in.text();
        if (!key || !in.take(':')) return std::nullopt;
        SessionCacheEntry entry;
        if (in.peek('"')) {
            auto value = in.text();
            if (!value) return std::nullopt;
            entry.perch_dir = std::string(*value);
        } else {
            if (!in.take('{') || !in.take_key("none")) return std::nullopt;
            auto stamp = in.text();
            if (!stamp || !in.take('}')) return std::nullopt;
            entry.none_stamp = std::string(*stamp);
        }
        // The scan goes on after a match, since a later duplicate counts and a fault further on
        // must still reject the text. The whole entry is replaced: "a":"x" followed by
        // "a":{"none":"y"} leaves only none_stamp.
        if (*key == session_id) found = std::move(entry);
    } while (in.take(','));
    if (!in.take('}') || !in.at_end()) return std::nullopt;
    return found;
}

}  // namespace

SessionCacheEntry session_cache_entry(const nlohmann::ordered_json& cache,
                                      std::string_view session_id) {
    SessionCacheEntry entry;
    if (!cache.is_object()) return entry;
    auto it = cache.find(std::string(session_id));
    if (it == cache.end()) return entry;
    if (it->is_string()) {
        entry.perch_dir = it->get<std::string>();
    } else if (it->is_object()) {
        auto none = it->find("none");
        if (none != it->end() && none->is_string()) entry.none_stamp = none->get<std::string>();
    }
    return entry;
}

SessionCacheEntry find_session_cache_entry(std::string_view text, std::string_view session_id) {
    if (auto entry = find_compact(text, session_id)) return std::move(*entry);
    return session_cache_entry(parse_json_text<nlohmann::ordered_json>(text), session_id);
}

}  // namespace rook
