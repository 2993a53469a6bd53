#pragma once
// The shared JSON records of perches and tracked agents: the perch record
// (`info.json` in a perch directory), the tracked agent record (`info.json`
// in a tracked agent's worktree) and their history rows. Records are written
// as compact JSON in field order and read strictly: a known key twice, a
// missing required key, a value of the wrong type, a byte-order mark or
// trailing text all fail the read.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/result.h"

namespace rook {

// What kind of perch a record describes; written in lower case.
enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

// "listener", "capsule", "live", "psyche", "spine", "touch", "working".
std::string_view perch_state_name(PerchState state);
// The state whose lower-case name is exactly `name`; nothing otherwise.
std::optional<PerchState> perch_state_from_name(std::string_view name);
// Psyche, Spine and Touch: the background perches a session never owns.
bool is_background_state(PerchState state);

// A perch's pid: a process id (JSON number) or any text (JSON string), such
// as "BUSY", which a listener writes when it stops listening. A text pid
// names no process.
struct PidValue {
    std::variant<std::uint32_t, std::string> value{std::uint32_t{0}};

    static PidValue Number(std::uint32_t pid) { return PidValue{pid}; }
    static PidValue Text(std::string text) { return PidValue{std::move(text)}; }

    bool is_number() const { return value.index() == 0; }
    bool is_text() const { return value.index() == 1; }
    // The process id in the number form; nothing for a text pid.
    std::optional<std::uint32_t> number() const;
    // The text of the text form; nothing for a number.
    std::optional<std::string> text() const;

    bool operator==(const PidValue&) const = default;
};

// One machine a tracked agent has been seen on. Times are UTC stamps.
struct MachineHistoryEntry {
    std::string name;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const MachineHistoryEntry&) const = default;
};

// One project a perch or tracked agent has been seen in. An empty branch
// means no branch is known. Times are UTC stamps.
struct ProjectHistoryEntry {
    std::string name;
    std::string branch;
    std::string first_seen;
    std::string last_seen;

    bool operator==(const ProjectHistoryEntry&) const = default;

    // Turns one element of an older, untyped project history into an entry:
    // a bare name text becomes an entry with an empty branch and the
    // fallback time as first and last seen; an object must carry all four
    // keys as texts (other keys are ignored); anything else gives nothing.
    static std::optional<ProjectHistoryEntry> from_legacy_value(const nlohmann::ordered_json& value,
                                                                std::string_view fallback_time);
    static std::optional<ProjectHistoryEntry> from_legacy_value(const nlohmann::json& value,
                                                                std::string_view fallback_time);
};

// The perch record, `info.json` of a perch directory. Fields in key order.
struct InfoJson {
    std::string rook_id;
    std::string started;  // local stamp, kept as opaque text
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;
    std::vector<ProjectHistoryEntry> project_history;

    bool operator==(const InfoJson&) const = default;

    // A new record: started from format_timestamp(), the pid in number form,
    // no parent_id or agent_id, cwd exactly as given, no project history.
    static InfoJson create(std::string rook_id, std::string mode, std::uint32_t pid,
                           std::string session_id, PerchState state,
                           std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

    // Compact JSON in field order; absent optional fields and an empty
    // project history are left out.
    std::string to_json() const;

    // Strict typed read; all or nothing. Unknown keys are skipped.
    static Result<InfoJson> from_json(std::string_view text);
    // The same read into an existing record, reusing its storage (a scan of
    // many records reads each into the same one). False when the text is
    // no record; the record's content is then unspecified.
    static bool read_into(std::string_view text, InfoJson& record);
    // The same read, always through the generic JSON tree (`from_json` takes
    // the compact form the program writes without one, with the same result).
    static Result<InfoJson> from_json_tree(std::string_view text);
};

// The tracked agent record, `info.json` of a tracked agent's worktree.
struct TrackedAgentInfo {
    std::string agent_id;
    std::string last_started;
    std::string last_machine_name;
    std::optional<std::string> last_project_name;
    std::vector<MachineHistoryEntry> machine_history;
    std::vector<ProjectHistoryEntry> project_history;

    bool operator==(const TrackedAgentInfo&) const = default;

    // Compact JSON in field order; last_project_name left out when absent,
    // both lists always written (as [] when empty).
    std::string to_json() const;

    // Strict typed read; all or nothing. Unknown keys are skipped.
    static Result<TrackedAgentInfo> from_json(std::string_view text);
};

}  // namespace rook
