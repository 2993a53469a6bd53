/*
 * Keeps a JSON list of agents and their last activity by loading the whole file, changing it in
 * memory and writing it all back. load reads the file and notes why it could not be used.
 * read_from turns such a file into an empty state, whereas bump must first move it aside, because
 * its write would replace it. render fixes the stored form, and write_to puts that text in place
 * through a temporary file.
 */
#include "common/home/agent_ids.h"

#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "common/home/atomic_write.h"
#include "common/home/kept_file.h"
#include "platform/file_io.h"
#include "platform/file_text.h"
#include "common/records/time.h"

namespace rook::agent_ids {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

// The library's message without its "[json.exception...] " tag: "parse error
// at line 1, column 2: ...".
std::string describe_parse_error(const std::exception& e) {
    std::string what = e.what();
    if (!what.empty() && what.front() == '[') {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    return what;
}

// The time given to entries that carry none: the file's modification time,
// the UNIX epoch when it cannot be read or lies before 1970, the current time
// when it lies beyond what a calendar date can be formed for.
std::string fill_in_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return format_utc_iso(0);
    const std::time_t mtime = st.st_mtime;
    std::tm tm{};
    if (::gmtime_r(&mtime, &tm) == nullptr) return now_iso_utc();
    return format_utc_iso(static_cast<std::int64_t>(mtime));
}

}  // namespace

namespace {

// The file as read, and why an existing file could not be used.
struct Loaded {
    // Keeps its defaults whenever `unusable` is set, since load returns before filling it.
    AgentIdsState state;
    bool unusable = false;        // the file is there but could not be read or parsed
    bool malformed_json = false;  // ... because its text is not JSON
    std::string problem;          // the reason, for the warning
    KeptFile file;                // what the read found
};

Loaded load(const fs::path& path) {
    Loaded loaded;
    loaded.file = read_kept_file(path);
    // A missing file is not unusable: the state stays empty and bump goes on to create the file.
    if (loaded.file.state == KeptFile::State::Missing) return loaded;
    // `malformed_json` stays false here, so read_from says nothing about such a file, while bump
    // reports it as one that cannot be read.
    if (loaded.file.state == KeptFile::State::Unusable) {
        loaded.unusable = true;
        loaded.problem = loaded.file.problem;
        return loaded;
    }

    // The JSON reader would take a NUL byte for the end of the text.
    if (auto at = loaded.file.text.find('\0'); at != std::string::npos) {
        loaded.unusable = true;
        loaded.malformed_json = true;
        loaded.problem = "a NUL byte at offset " + std::to_string(at);
        return loaded;
    }
    ordered_json j;
    try {
        j = ordered_json::parse(loaded.file.text);
    } catch (const ordered_json::parse_error& e) {
        loaded.unusable = true;
        loaded.malformed_json = true;
        loaded.problem = describe_parse_error(e);
        return loaded;
    }

    AgentIdsState& state = loaded.state;
    // The text has parsed, so the default of 2 gives way to 1, the version of a file that declares
    // none. JSON that is not an object ends as an empty version 1 list.
    state.version = 1;
    state.ids.clear();
    if (!j.is_object()) return loaded;

    if (auto v = j.find("version"); v != j.end() && v->is_number_unsigned()) {
        const auto n = v->get<std::uint64_t>();
        // A larger number would be cut by the cast (4294967296 would become 0), so it is ignored
        // and the version stays 1.
        if (n <= std::numeric_limits<std::uint32_t>::max()) {
            state.version = static_cast<std::uint32_t>(n);
        }
    }
    if (auto lu = j.find("last_used"); lu != j.end() && lu->is_string()) {
        state.last_used = lu->get<std::string>();
    }
    auto ids = j.find("ids");
    if (ids == j.end() || !ids->is_array()) return loaded;

    // Taken once, so all entries without a time share it. When bump next writes the list, it is
    // stored as their own last_active and no longer depends on the file's modification time.
    const std::string fill = fill_in_time(path);
    for (const auto& el : *ids) {
        if (el.is_string()) {
            state.ids.push_back({el.get<std::string>(), fill});
        } else if (el.is_object()) {
            auto id = el.find("id");
            // An object without a non-empty string id names no agent and is dropped, as is an
            // element that is neither a string nor an object.
            if (id == el.end() || !id->is_string() || id->get<std::string>().empty()) continue;
            AgentEntry entry{id->get<std::string>(), fill};
            auto la = el.find("last_active");
            // Only checked for being non-empty text; a value that is no date is kept as it stands,
            // and iso_to_epoch would give 0 for it.
            if (la != el.end() && la->is_string() && !la->get<std::string>().empty()) {
                entry.last_active = la->get<std::string>();
            }
            state.ids.push_back(std::move(entry));
        }
    }
    return loaded;
}

void warn_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

AgentIdsState read_from(const fs::path& path) {
    Loaded loaded = load(path);
    if (loaded.malformed_json) {
        warn_line("[agent_ids] malformed JSON at " + path.string() + ": " + loaded.problem +
                  " \xE2\x80\x94 treating as empty\n");
    }
    return std::move(loaded.state);
}

std::string render(const AgentIdsState& state) {
    ordered_json j;
    // Written as 2 whatever `state.version` says, because the entries below are in the version 2
    // form.
    j["version"] = 2;
    ordered_json ids = ordered_json::array();
    for (const auto& e : state.ids) {
        ordered_json entry;
        entry["id"] = e.id;
        entry["last_active"] = e.last_active;
        ids.push_back(std::move(entry));
    }
    j["ids"] = std::move(ids);
    j["last_used"] = state.last_used;
    // Without the replace handler, dump would throw on an id that is not valid UTF-8; this way the
    // bad bytes become U+FFFD.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

Status<std::error_code> write_to(const fs::path& path, const AgentIdsState& state) {
    const fs::path parent = path.parent_path();
    // A bare file name has an empty parent and means the current directory, which needs no
    // creating.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return err_of(ec);
    }
    return atomic_write_string(path, render(state));
}

void bump(const fs::path& path, std::string_view id, BumpEvent event) {
    Loaded loaded = load(path);
    if (loaded.unusable) {
        // The user's list is never replaced without a copy.
        const std::string what =
            loaded.malformed_json ? "[agent_ids] malformed JSON at " + path.string() + ": "
                                  : "[agent_ids] cannot read " + path.string() + ": ";
        // Must come before write_to, which would otherwise replace the user's file. Once it
        // succeeds the path is free, and the still empty state becomes the fresh list.
        auto kept = set_kept_file_aside(path, loaded.file);
        if (!kept) {
            warn_line(what + loaded.problem +
                      " \xE2\x80\x94 left as it is (no copy could be kept: " + kept.error() +
                      "); " + std::string(id) + " not recorded\n");
            // Going on would overwrite the one copy there is, so this activity goes unrecorded
            // instead.
            return;
        }
        warn_line(what + loaded.problem + " \xE2\x80\x94 kept it as " + kept.value().string() +
                  " and started a fresh list\n");
    }
    AgentIdsState& state = loaded.state;
    const std::string now = current_iso_utc();
    bool found = false;
    for (auto& e : state.ids) {
        // A known agent keeps its place in the list and only its time changes; a new one goes to
        // the end.
        if (e.id == id) {
            e.last_active = now;
            found = true;
            break;
        }
    }
    if (!found) state.ids.push_back({std::string(id), now});
    // After Start for "a" and then Commune for "b", both have fresh times but last_used is still
    // "a".
    if (event == BumpEvent::Start || event == BumpEvent::Revive) state.last_used = std::string(id);
    state.version = 2;
    (void)write_to(path, state);
}

std::string current_iso_utc() {
    return now_iso_utc();
}

std::int64_t iso_to_epoch(std::string_view s) { return parse_rfc3339(s).value_or(0); }

}  // namespace rook::agent_ids
