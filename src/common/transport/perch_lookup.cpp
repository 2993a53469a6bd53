#include "common/transport/perch_lookup.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/record_changes.h"
#include "common/process/process.h"
#include "common/records/compact_record.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/transport/session_cache.h"
#include "platform/dir_scan.h"
#include "platform/file_text.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSessionCacheName = ".session-cache";
// The cache keeps the most recent sessions only; older entries are dropped.
constexpr std::size_t kSessionCacheLimit = 64;

// Whether a perch directory is up: a directory holding a `ready` entry of
// any kind.
bool perch_is_up(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return false;
    return fs::symlink_status(dir / "ready", ec).type() != fs::file_type::not_found && !ec;
}

// The record when it parses and its state is one an interactive session
// owns (not psyche, spine or touch).
std::optional<InfoJson> parse_self_record(std::string_view text) {
    auto record = InfoJson::from_json(text);
    if (!record || is_background_state(record.value().state)) return std::nullopt;
    return std::move(record).value();
}

// The record of a perch directory when the perch is up and one that an
// interactive session owns.
std::optional<InfoJson> load_self_perch(const fs::path& dir) {
    if (!perch_is_up(dir)) return std::nullopt;
    auto text = read_utf8_file(dir / "info.json");
    if (!text) return std::nullopt;
    return parse_self_record(*text);
}

fs::path session_cache_path() {
    return rookery_dir() / kSessionCacheName;
}

nlohmann::ordered_json read_session_cache() {
    auto text = read_utf8_file(session_cache_path());
    if (!text) return nlohmann::ordered_json::object();
    auto cache = parse_json_text<nlohmann::ordered_json>(*text);
    if (!cache.is_object()) return nlohmann::ordered_json::object();
    return cache;
}

// The session's entry of the cache file.
SessionCacheEntry read_session_cache_entry(std::string_view session_id) {
    auto text = read_utf8_file(session_cache_path());
    if (!text) return {};
    return find_session_cache_entry(*text, session_id);
}

// The perch directory name the cache holds for the session, if any.
std::optional<std::string> cached_perch_dir(const SessionCacheEntry& entry) {
    if (!entry.perch_dir || !is_plain_component(*entry.perch_dir)) return std::nullopt;
    return entry.perch_dir;
}

void remember_session(std::string_view session_id, std::string_view perch_dir_name) {
    if (!is_usable_session_id(session_id)) return;
    auto cache = read_session_cache();
    const std::string key(session_id);
    if (session_cache_entry(cache, session_id).perch_dir == perch_dir_name) {
        return;  // already known; no write on the hot path
    }
    cache.erase(key);
    cache[key] = std::string(perch_dir_name);
    while (cache.size() > kSessionCacheLimit) cache.erase(cache.begin());
    (void)atomic_write_string(
        session_cache_path(),
        cache.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The answer "this session owns no perch" is remembered with a stamp of
// the rookery taken before the scan that gave it, as {"none": stamp}, and
// holds while the stamp does, for at most a minute (record_changes.h). A
// session owns a perch when the perch is up (its `ready` exists) and its
// record, readable and of an interactive state, names the session or its
// assistant process. The stamp is
// - the rookery's mark of record changes (see record_changes.h), which
//   every record written by this program and every perch directory made or
//   removed moves;
// - after an "@", the time of the scan in seconds: a record changed by
//   other means (by hand, say) is seen once the answer lapses;
// - and, after a slash each, the names of the perches that were down but
//   whose record named the session or its process when the scan read it:
//   the stamp holds only while each of them is still down.
// While the mark holds, every record reads as the scan read it, so a perch
// can become the session's only by coming up, and only the down perches
// whose record names the session can: those the stamp lists. Whether other
// perches come up or go down, and their other files (`.has-messages`, the
// spool), leave it standing; so a hook looks at two files, whatever the
// number of perches. (The assistant process is the one the scan asked for;
// a session resumed under another process is looked up again once a record
// changes.)
constexpr char kWatchSeparator = '/';
// At most this many down perches are watched; a session that more of them
// name is not remembered as owning none (each lookup scans).
constexpr std::size_t kMaxWatched = 16;

}  // namespace

std::optional<std::vector<std::string_view>> watched_in_stamp(std::string_view stamp,
                                                              std::string_view mark,
                                                              std::int64_t now) {
    auto watched = after_fresh_mark(stamp, mark, now);
    if (!watched) return std::nullopt;
    std::vector<std::string_view> names;
    std::string_view rest = *watched;
    while (!rest.empty()) {
        if (rest[0] != kWatchSeparator) return std::nullopt;
        rest.remove_prefix(1);
        const std::string_view name = rest.substr(0, rest.find(kWatchSeparator));
        rest.remove_prefix(name.size());
        if (!is_plain_component(name)) return std::nullopt;
        names.push_back(name);
    }
    return names;
}

std::optional<std::string> stamp_to_remember(std::string_view mark, std::int64_t taken,
                                             const std::vector<std::string>& watched) {
    if (mark.empty() || watched.size() > kMaxWatched) return std::nullopt;
    std::string stamp = format_kept_mark(mark, taken);
    for (const std::string& name : watched) {
        if (!is_plain_component(name) || !is_valid_utf8(name)) return std::nullopt;
        stamp += kWatchSeparator;
        stamp += name;
    }
    return stamp;
}

namespace {

// Whether the remembered stamp `cached` still holds: its mark is `mark`,
// it was taken less than the answer's lifetime ago, and every perch it
// watches is still down.
bool stamp_holds(std::string_view cached, const std::string& mark, const platform::DirScan& scan) {
    const auto watched = watched_in_stamp(cached, mark, unix_now());
    if (!watched) return false;
    for (const std::string_view name : *watched) {
        if (scan.exists_no_follow(name, "ready")) return false;
    }
    return true;
}

void remember_no_perch(std::string_view session_id, const std::string& stamp) {
    if (stamp.empty() || !is_usable_session_id(session_id)) return;
    auto cache = read_session_cache();
    if (session_cache_entry(cache, session_id).none_stamp == stamp) return;
    const std::string key(session_id);
    cache.erase(key);
    cache[key] = nlohmann::ordered_json{{"none", stamp}};
    while (cache.size() > kSessionCacheLimit) cache.erase(cache.begin());
    (void)atomic_write_string(
        session_cache_path(),
        cache.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// One perch found by a lookup: its directory name (what the cache keeps)
// and its record.
struct FoundPerch {
    std::string dir_name;
    InfoJson record;
};

// The cached perch of the session when its record passes `accept`.
template <typename Accept>
std::optional<InfoJson> cached_perch(const SessionCacheEntry& entry, const fs::path& rookery,
                                     Accept&& accept) {
    auto name = cached_perch_dir(entry);
    if (!name) return std::nullopt;
    auto record = load_self_perch(rookery / *name);
    if (!record || !accept(*record)) return std::nullopt;
    return record;
}

// One pass over the rookery: the first self perch whose record holds the
// session id, else (when `by_parent` is set) the first whose parent_pid is
// the calling assistant process. Most sessions own no perch, so a record is
// only parsed when its raw text can match at all: it contains the session id
// or the owner's pid, or an escape that could hide either. With `watch`, the
// records of down perches are read too, and the names of those that would
// match if they were up are added to it.
std::optional<FoundPerch> scan_for_owner(const fs::path& rookery, std::string_view session_id,
                                         HostProcess* by_parent,
                                         std::vector<std::string>* watch = nullptr) {
    std::optional<FoundPerch> parent_match;
    // Read through one descriptor, as the stamp is: no path is built.
    platform::DirScan scan(rookery);
    if (!scan.ok()) return std::nullopt;
    while (auto entry = scan.next()) {
        if (scan.surely_not_directory()) continue;
        // Up: a directory holding a `ready` entry of any kind.
        const bool up = scan.exists_no_follow(*entry, "ready");
        if (!up && watch == nullptr) continue;
        const char* relative = scan.relative(*entry, "info.json");
        if (relative == nullptr) continue;
        const auto text = read_utf8_file_at(scan.fd(), relative);
        if (!text) continue;
        const bool escaped = text->find('\\') != std::string::npos;
        const bool may_hold_session =
            !session_id.empty() && (escaped || text->find(session_id) != std::string::npos);
        const bool may_be_owned = by_parent != nullptr && (!parent_match || !up) &&
                                  (escaped || by_parent->may_own(*text));
        if (!may_hold_session && !may_be_owned) continue;
        auto record = parse_self_record(*text);
        if (!record) continue;
        const bool holds_session = may_hold_session && record->session_id == session_id;
        const bool owned = may_be_owned && by_parent->owns(*record);
        if (!up) {
            if (holds_session || owned) watch->emplace_back(*entry);
            continue;
        }
        if (holds_session) return FoundPerch{std::string(*entry), std::move(*record)};
        if (owned && !parent_match) {
            parent_match = FoundPerch{std::string(*entry), std::move(*record)};
            if (session_id.empty() && watch == nullptr) break;
        }
    }
    return parent_match;
}

}  // namespace

std::optional<std::uint32_t> HostProcess::pid() {
    if (!asked_) {
        value_ = get_parent_pid();
        asked_ = true;
    }
    return value_;
}

bool HostProcess::owns(const InfoJson& record) {
    return record.parent_pid && is(*record.parent_pid);
}

bool HostProcess::is(std::uint32_t parent_pid) {
    // Our host runs (it is an ancestor of this process).
    if (!asked_ && !is_process_alive(parent_pid)) return false;
    const auto host = pid();
    return host && *host == parent_pid;
}

bool HostProcess::may_own(std::string_view text) {
    constexpr std::string_view key = "\"parent_pid\"";
    auto at = text.find(key);
    if (at == std::string_view::npos) return false;
    const auto host = pid();
    if (!host) return false;
    const std::string digits = std::to_string(*host);
    for (; at != std::string_view::npos; at = text.find(key, at + 1)) {
        const std::string_view rest = text.substr(at + key.size());
        if (rest.empty() || rest[0] != ':') return true;
        const std::string_view value = rest.substr(1);
        if (value.empty() || value[0] < '0' || value[0] > '9') return true;
        if (value.starts_with(digits) &&
            (value.size() == digits.size() || value[digits.size()] < '0' ||
             value[digits.size()] > '9')) {
            return true;
        }
    }
    return false;
}

namespace {

// Whether a record names the host process as the owner of a perch of an
// interactive session (its state not psyche, spine or touch). A record
// whose head tells otherwise is not parsed; the host process is asked for
// only when a record names an owner.
bool is_host_perch_record(std::string_view text, const std::optional<InfoHead>& head,
                          HostProcess& host) {
    if (head) {
        if (is_background_state(head->state)) return false;
        if (head->parent_pid_known && (!head->parent_pid || !host.is(*head->parent_pid))) {
            return false;
        }
    }
    const auto record = parse_self_record(text);
    return record && host.owns(*record);
}

}  // namespace

std::vector<RookeryRecord> read_rookery_records(const fs::path& rookery, HostProcess& host,
                                                bool* host_perch) {
    std::vector<RookeryRecord> records;
    if (host_perch != nullptr) *host_perch = false;
    platform::DirScan scan(rookery);
    while (auto name = scan.next()) {
        if (scan.surely_not_directory()) continue;
        std::error_code type_ec;
        if (!scan.surely_directory() && !fs::is_directory(rookery / fs::path(*name), type_ec))
            continue;
        RookeryRecord& entry = records.emplace_back();
        entry.name = *name;
        if (const char* relative = scan.relative(*name, "info.json")) {
            entry.text = read_utf8_file_at(scan.fd(), relative);
        }
        if (entry.text) entry.head = read_compact_head(*entry.text);
        if (host_perch != nullptr && !*host_perch && entry.text &&
            is_host_perch_record(*entry.text, entry.head, host) &&
            scan.exists_no_follow(*name, "ready")) {
            *host_perch = true;
        }
    }
    return records;
}

std::vector<std::pair<std::string, InfoJson>> list_self_perches() {
    std::vector<std::pair<std::string, InfoJson>> perches;
    std::error_code ec;
    fs::directory_iterator it(rookery_dir(), ec);
    if (ec) return perches;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (auto record = load_self_perch(it->path())) {
            std::string id = record->rook_id;
            perches.emplace_back(std::move(id), std::move(*record));
        }
    }
    return perches;
}

std::optional<std::string> find_perch_by_parent_pid() {
    // The rookery is created when missing, as for any lookup.
    const auto rookery = rookery_dir();
    HostProcess parent;
    if (!parent.pid()) return std::nullopt;
    // The first listed self perch the host process owns; a record is parsed
    // only when its text can name that process.
    auto found = scan_for_owner(rookery, {}, &parent);
    if (!found) return std::nullopt;
    return found->record.rook_id;
}

std::optional<std::string> find_perch_by_session(std::string_view session_id) {
    if (!is_usable_session_id(session_id)) return find_perch_by_parent_pid();
    const auto rookery = rookery_dir();
    auto holds_session = [&](const InfoJson& r) { return r.session_id == session_id; };
    if (auto record = cached_perch(read_session_cache_entry(session_id), rookery, holds_session))
        return record->rook_id;
    if (auto found = scan_for_owner(rookery, session_id, nullptr)) {
        remember_session(session_id, found->dir_name);
        return found->record.rook_id;
    }
    auto perch = find_perch_by_parent_pid();
    if (!perch) return std::nullopt;
    patch_session_id(*perch, session_id);
    if (is_plain_component(*perch)) remember_session(session_id, *perch);
    return perch;
}

namespace {

// Rewrites the record of the perch (a checked id) with `edit` applied,
// when `needs_edit` says the parsed record needs it. The edit is made on
// the generic value, so keys this program does not know keep their place.
// A missing or malformed record, or a failed write, is ignored.
template <typename NeedsEdit, typename Edit>
void patch_record(std::string_view perch_id, NeedsEdit needs_edit, Edit edit) {
    const auto text = read_utf8_file(info_file(perch_id));
    if (!text) return;
    const auto parsed = InfoJson::from_json(*text);
    if (!parsed || !needs_edit(parsed.value())) return;
    auto record = parse_json_text<nlohmann::ordered_json>(*text);
    if (!record.is_object()) return;
    edit(parsed.value(), record);
    (void)write_perch_record(
        perch_id, record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace

void patch_session_id(std::string_view perch_id, std::string_view session_id) {
    if (!is_plain_component(perch_id) || !is_usable_session_id(session_id)) return;
    patch_record(
        perch_id, [&](const InfoJson& info) { return info.session_id != session_id; },
        [&](const InfoJson&, nlohmann::ordered_json& record) {
            record["session_id"] = std::string(session_id);
        });
}

void patch_owner(std::string_view perch_id, std::string_view session_id, std::uint32_t host_pid) {
    if (!is_plain_component(perch_id) || !is_usable_session_id(session_id) || host_pid == 0) return;
    patch_record(
        perch_id,
        [&](const InfoJson& info) {
            if (info.session_id != session_id) return false;
            const bool numeric = info.pid.number().has_value();
            return info.parent_pid != host_pid || (numeric && info.pid.number() != host_pid);
        },
        [&](const InfoJson& info, nlohmann::ordered_json& record) {
            if (info.pid.number()) record["pid"] = host_pid;
            record["parent_pid"] = host_pid;
        });
}

void clear_session_cache() {
    std::error_code ec;
    fs::remove(session_cache_path(), ec);
}

std::optional<std::string> find_own_perch(std::optional<std::string_view> session_id) {
    const auto rookery = rookery_dir();
    std::string_view session = session_id.value_or(std::string_view{});
    if (!is_usable_session_id(session)) session = {};
    HostProcess parent;
    std::string mark;
    std::int64_t taken = 0;
    if (!session.empty()) {
        const auto cached = read_session_cache_entry(session);
        auto owned = [&](const InfoJson& r) { return r.session_id == session || parent.owns(r); };
        if (auto record = cached_perch(cached, rookery, owned)) return record->rook_id;
        // Taken before the scan: a change during the scan makes the next
        // call's mark differ, and that call scans again.
        platform::DirScan scan(rookery);
        if (scan.ok()) mark = record_changes_mark(scan.fd());
        taken = unix_now();
        if (cached.none_stamp && stamp_holds(*cached.none_stamp, mark, scan)) {
            return std::nullopt;
        }
    }
    std::vector<std::string> watch;
    auto found = scan_for_owner(rookery, session, &parent, session.empty() ? nullptr : &watch);
    if (!found) {
        if (!session.empty()) {
            if (auto stamp = stamp_to_remember(mark, taken, watch)) {
                remember_no_perch(session, *stamp);
            }
        }
        return std::nullopt;
    }
    if (!session.empty()) remember_session(session, found->dir_name);
    return found->record.rook_id;
}

}  // namespace rook
