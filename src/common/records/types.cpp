/*
 * Turns perch and tracked agent records into compact JSON and back. Writing appends straight to
 * one string through an ObjectWriter, with history lists spliced in between its keys. Reading
 * parses the text into a tree of values, then walks the object's keys once: a KnownKeys table
 * gives each known key a position, notes it as seen, and at the end checks that the required ones
 * came. The position then picks the field, so each key list and the enum or pointer array beside
 * it must keep the same order. The first fault ends a read with its message and no partial record.
 * Perch records also have a faster compact reader in front, with the tree read as fallback.
 */
#include "common/records/types.h"

#include <array>

#include "common/records/compact_record.h"
#include "common/records/strict_json.h"
#include "common/records/time.h"

namespace rook {

namespace sj = strict_json;

namespace {

// Indexed by the numeric value of PerchState, so the order must be that of the enum: Psyche is 3
// and kStateNames[3] is "psyche". A new state needs its name at the same position, and these texts
// are also the stored form, so changing one makes records already written with it unreadable.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};

// ---- writing -------------------------------------------------------------

using sj::ObjectWriter;

// The overloads of write_entry let write_list pick the row format from the element type alone. The
// keys written here are the ones read_machine_entry requires, so the two change together.
void write_entry(std::string& out, const MachineHistoryEntry& e) {
    ObjectWriter w(out);
    w.string("name", e.name);
    w.string("first_seen", e.first_seen);
    w.string("last_seen", e.last_seen);
    w.end();
}

// The branch is written even when empty, because read_project_entry requires the key to be
// present.
void write_entry(std::string& out, const ProjectHistoryEntry& e) {
    ObjectWriter w(out);
    w.string("name", e.name);
    w.string("branch", e.branch);
    w.string("first_seen", e.first_seen);
    w.string("last_seen", e.last_seen);
    w.end();
}

// `out` must be the same string that `w` was built on: the key goes through the writer, while the
// brackets, commas and rows are appended directly behind it. Each row is a complete object with an
// ObjectWriter of its own. An empty list gives `[]`.
template <typename Entry>
void write_list(ObjectWriter& w, std::string& out, std::string_view key,
                const std::vector<Entry>& list) {
    w.key(key);
    out += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        write_entry(out, list[i]);
    }
    out += ']';
}

// ---- reading -------------------------------------------------------------

std::string not_object(std::string_view what, const sj::Value& v) {
    return "invalid type: " + std::string(sj::type_name(v)) + ", expected " + std::string(what);
}

// Keys may come in any order. The enum, the key list and `targets` run in parallel, so "last_seen"
// has index 2 in all three and its text lands in e.last_seen.
Result<MachineHistoryEntry> read_machine_entry(const sj::Value& v) {
    if (!v.is_object()) return err(not_object("struct MachineHistoryEntry", v));
    enum { Name, FirstSeen, LastSeen };
    sj::KnownKeys keys({"name", "first_seen", "last_seen"});
    MachineHistoryEntry e;
    std::string* targets[] = {&e.name, &e.first_seen, &e.last_seen};
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        int k = keys.index(v.keys[i]);
        // Unknown keys are passed over before see(), so they play no part in the duplicate check
        // here and their values are not looked at.
        if (k < 0) continue;
        if (auto s = keys.see(k); !s) return err(s.error());
        auto text = sj::read_string(v.items[i], v.keys[i]);
        if (!text) return err(text.error());
        *targets[k] = std::move(text.value());
    }
    // Can only be checked after the loop, since a required key may be the last one in the object.
    // Without it a missing key would pass as an empty text.
    if (auto s = keys.require({Name, FirstSeen, LastSeen}); !s) return err(s.error());
    return e;
}

Result<ProjectHistoryEntry> read_project_entry(const sj::Value& v) {
    if (!v.is_object()) return err(not_object("struct ProjectHistoryEntry", v));
    enum { Name, Branch, FirstSeen, LastSeen };
    sj::KnownKeys keys({"name", "branch", "first_seen", "last_seen"});
    ProjectHistoryEntry e;
    // Branch sits at index 1 here, which moves both times one place up compared with the machine
    // entry; the enum and the key list above follow the same order.
    std::string* targets[] = {&e.name, &e.branch, &e.first_seen, &e.last_seen};
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        int k = keys.index(v.keys[i]);
        if (k < 0) continue;
        if (auto s = keys.see(k); !s) return err(s.error());
        auto text = sj::read_string(v.items[i], v.keys[i]);
        if (!text) return err(text.error());
        *targets[k] = std::move(text.value());
    }
    if (auto s = keys.require({Name, Branch, FirstSeen, LastSeen}); !s) return err(s.error());
    return e;
}

// Entry appears only in the return type, so callers must name it explicitly. One bad element fails
// the whole list with that element's error, and the elements already read are dropped. A JSON null
// is not an array and fails too.
template <typename Entry, typename ReadFn>
Result<std::vector<Entry>> read_list(const sj::Value& v, std::string_view field, ReadFn read) {
    if (!v.is_array()) {
        return err("invalid type for `" + std::string(field) +
                   "`: " + std::string(sj::type_name(v)) + ", expected an array");
    }
    std::vector<Entry> out;
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
        auto e = read(item);
        if (!e) return err(e.error());
        out.push_back(std::move(e.value()));
    }
    return out;
}

// The number form is tried first and its error is dropped, so that a value fitting neither form
// gets one message naming both. A string of digits such as "123" stays a text pid and is not
// converted.
Result<PidValue> read_pid(const sj::Value& v) {
    if (auto n = sj::read_u32(v, "pid")) return PidValue::Number(n.value());
    if (v.is_string()) return PidValue::Text(v.text);
    return err("invalid value for `pid`: " + std::string(sj::type_name(v)) +
               ", expected an unsigned 32-bit integer or a string");
}

Result<PerchState> read_state(const sj::Value& v) {
    if (!v.is_string()) {
        return err("invalid type for `state`: " + std::string(sj::type_name(v)) +
                   ", expected a string");
    }
    // The match is exact and case-sensitive: "live" is found, "Live" ends in the unknown variant
    // error.
    if (auto s = perch_state_from_name(v.text)) return *s;
    return err("unknown variant `" + v.text + "` for `state`");
}

// A template because nlohmann's json and ordered_json are distinct types. Unlike the strict
// readers above, it reports no reason for a refusal. The fallback serves only the bare name form;
// an object that lacks a time is refused, not filled in.
template <typename Json>
std::optional<ProjectHistoryEntry> legacy_entry(const Json& value, std::string_view fallback) {
    if (value.is_string()) {
        ProjectHistoryEntry e;
        e.name = value.template get<std::string>();
        e.first_seen = std::string(fallback);
        e.last_seen = std::string(fallback);
        return e;
    }
    if (!value.is_object()) return std::nullopt;
    ProjectHistoryEntry e;
    std::pair<const char*, std::string*> fields[] = {{"name", &e.name},
                                                     {"branch", &e.branch},
                                                     {"first_seen", &e.first_seen},
                                                     {"last_seen", &e.last_seen}};
    for (auto& [key, target] : fields) {
        auto it = value.find(key);
        // The end check must come first, as `it` may not be dereferenced when the key is missing.
        // A return here also discards the fields already copied into `e`.
        if (it == value.end() || !it->is_string()) return std::nullopt;
        *target = it->template get<std::string>();
    }
    return e;
}

}  // namespace

std::string_view perch_state_name(PerchState state) {
    // The index is not range-checked, so `state` must be one of the declared enumerators and not
    // an arbitrary cast integer.
    return kStateNames[static_cast<std::size_t>(state)];
}

std::optional<PerchState> perch_state_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i) {
        // The reverse of perch_state_name: the position found is the enum value, so "live" at
        // index 2 gives PerchState::Live.
        if (kStateNames[i] == name) return static_cast<PerchState>(i);
    }
    return std::nullopt;
}

bool is_background_state(PerchState state) {
    return state == PerchState::Psyche || state == PerchState::Spine || state == PerchState::Touch;
}

std::optional<std::uint32_t> PidValue::number() const {
    // get_if gives a null pointer when the variant holds the other form, so asking for the wrong
    // one yields nothing and does not throw.
    if (const auto* n = std::get_if<std::uint32_t>(&value)) return *n;
    return std::nullopt;
}

std::optional<std::string> PidValue::text() const {
    if (const auto* t = std::get_if<std::string>(&value)) return *t;
    return std::nullopt;
}

std::optional<ProjectHistoryEntry> ProjectHistoryEntry::from_legacy_value(
    const nlohmann::ordered_json& value, std::string_view fallback_time) {
    return legacy_entry(value, fallback_time);
}

std::optional<ProjectHistoryEntry> ProjectHistoryEntry::from_legacy_value(
    const nlohmann::json& value, std::string_view fallback_time) {
    return legacy_entry(value, fallback_time);
}

// ---- InfoJson ----------------------------------------------------------------

InfoJson InfoJson::create(std::string rook_id, std::string mode, std::uint32_t pid,
                          std::string session_id, PerchState state,
                          std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson info;
    // The stamp is taken at the moment of this call and in the process's local time zone, unlike
    // the history rows, which carry UTC times.
    info.started = format_timestamp();
    info.rook_id = std::move(rook_id);
    info.mode = std::move(mode);
    info.pid = PidValue::Number(pid);
    info.session_id = std::move(session_id);
    info.state = state;
    info.parent_pid = parent_pid;
    info.cwd = std::move(cwd);
    return info;
}

// The key order matters beyond looks: from_json reads this exact form without building a tree, and
// a different order sends it to the slower full read. A change to the keys or their order has to
// be matched in the compact reader.
std::string InfoJson::to_json() const {
    std::string out;
    ObjectWriter w(out);
    w.string("rook_id", rook_id);
    w.string("started", started);
    w.string("mode", mode);
    if (auto n = pid.number()) {
        w.number("pid", *n);
    } else {
        // Dereferencing is sound here because PidValue has just two forms, and number() gave
        // nothing.
        w.string("pid", *pid.text());
    }
    w.string("session_id", session_id);
    w.string("state", perch_state_name(state));
    // Absent optional fields leave out their key instead of writing null.
    if (parent_pid) w.number("parent_pid", *parent_pid);
    if (parent_id) w.string("parent_id", *parent_id);
    if (agent_id) w.string("agent_id", *agent_id);
    if (cwd) w.string("cwd", *cwd);
    // Leaving out an empty history loses nothing: a record without the key reads back with an
    // empty list.
    if (!project_history.empty()) write_list(w, out, "project_history", project_history);
    w.end();
    return out;
}

Result<InfoJson> InfoJson::from_json(std::string_view text) {
    // The form the program writes is read without a JSON tree; anything
    // else (white space, escapes, unknown keys, another order) and every
    // fault take the full read below.
    if (auto compact = read_compact_info(text)) return std::move(*compact);
    // Every error message of from_json comes from this call, since a compact read that gives
    // nothing is not itself reported as a fault.
    return from_json_tree(text);
}

// Meant for loops over many records, where the caller needs only success or failure; the error
// text of the full read is dropped.
bool InfoJson::read_into(std::string_view text, InfoJson& record) {
    if (read_compact_info_into(text, record)) return true;
    auto full = from_json_tree(text);
    if (!full) return false;
    // Replaces the whole record, so nothing stays behind from its earlier content or from a
    // compact read that gave up partway.
    record = std::move(full).value();
    return true;
}

Result<InfoJson> InfoJson::from_json_tree(std::string_view text) {
    auto parsed = sj::parse(text);
    if (!parsed) return err(parsed.error());
    // Refers into `parsed`, which must therefore live until the last field has been read.
    const sj::Value& v = parsed.value();
    if (!v.is_object()) return err(not_object("struct InfoJson", v));

    // The order must be that of the key list below, because index() returns a position in that
    // list: "cwd" is 9 in both. The order of the switch cases is free.
    enum {
        RookId,
        Started,
        Mode,
        Pid,
        SessionId,
        State,
        ParentPid,
        ParentId,
        AgentId,
        Cwd,
        History
    };
    sj::KnownKeys keys({"rook_id", "started", "mode", "pid", "session_id", "state", "parent_pid",
                        "parent_id", "agent_id", "cwd", "project_history"});
    InfoJson info;
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        const std::string& key = v.keys[i];
        const sj::Value& item = v.items[i];
        int k = keys.index(key);
        if (k < 0) continue;
        if (auto s = keys.see(k); !s) return err(s.error());
        // Carries the outcome of the two lambdas to the check after the switch. Cases that do not
        // use them return their error directly and leave this at ok.
        Status<> step = ok_status();
        auto take_string = [&](std::string& target) {
            auto r = sj::read_string(item, key);
            if (!r) return Status<>(err(r.error()));
            target = std::move(r.value());
            return ok_status();
        };
        auto take_optional = [&](std::optional<std::string>& target) {
            auto r = sj::read_optional_string(item, key);
            if (!r) return Status<>(err(r.error()));
            target = std::move(r.value());
            return ok_status();
        };
        switch (k) {
            case RookId:
                step = take_string(info.rook_id);
                break;
            case Started:
                step = take_string(info.started);
                break;
            case Mode:
                step = take_string(info.mode);
                break;
            case SessionId:
                step = take_string(info.session_id);
                break;
            case Pid: {
                auto r = read_pid(item);
                if (!r) return err(r.error());
                info.pid = std::move(r.value());
                break;
            }
            case State: {
                auto r = read_state(item);
                if (!r) return err(r.error());
                info.state = r.value();
                break;
            }
            case ParentPid: {
                // An explicit null counts as absent, the same as a missing key; to_json then
                // writes the record back without the key.
                if (item.is_null()) {
                    info.parent_pid.reset();
                    break;
                }
                auto r = sj::read_u32(item, key);
                if (!r) return err(r.error());
                info.parent_pid = r.value();
                break;
            }
            case ParentId:
                step = take_optional(info.parent_id);
                break;
            case AgentId:
                step = take_optional(info.agent_id);
                break;
            case Cwd:
                step = take_optional(info.cwd);
                break;
            case History: {
                auto r = read_list<ProjectHistoryEntry>(item, key, read_project_entry);
                if (!r) return err(r.error());
                info.project_history = std::move(r.value());
                break;
            }
            default:
                break;
        }
        if (!step) return err(step.error());
    }
    // These six have no optional form. Without this check a record lacking "state" or "pid" would
    // pass with the defaults, Listener and process id 0. The other five keys may be missing and
    // leave their fields empty.
    if (auto s = keys.require({RookId, Started, Mode, Pid, SessionId, State}); !s) {
        return err(s.error());
    }
    return info;
}

// ---- TrackedAgentInfo ----------------------------------------------------------

std::string TrackedAgentInfo::to_json() const {
    std::string out;
    ObjectWriter w(out);
    w.string("agent_id", agent_id);
    w.string("last_started", last_started);
    w.string("last_machine_name", last_machine_name);
    if (last_project_name) w.string("last_project_name", *last_project_name);
    // Both lists are written even when empty, unlike the perch record's history, though from_json
    // accepts a text without them.
    write_list(w, out, "machine_history", machine_history);
    write_list(w, out, "project_history", project_history);
    w.end();
    return out;
}

Result<TrackedAgentInfo> TrackedAgentInfo::from_json(std::string_view text) {
    auto parsed = sj::parse(text);
    if (!parsed) return err(parsed.error());
    const sj::Value& v = parsed.value();
    if (!v.is_object()) return err(not_object("struct TrackedAgentInfo", v));

    // The three text fields must stay first, at 0 to 2, because those values also index `texts`
    // below.
    enum { AgentId, LastStarted, LastMachine, LastProject, Machines, Projects };
    sj::KnownKeys keys({"agent_id", "last_started", "last_machine_name", "last_project_name",
                        "machine_history", "project_history"});
    TrackedAgentInfo info;
    std::string* texts[] = {&info.agent_id, &info.last_started, &info.last_machine_name};
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        const std::string& key = v.keys[i];
        const sj::Value& item = v.items[i];
        int k = keys.index(key);
        if (k < 0) continue;
        if (auto s = keys.see(k); !s) return err(s.error());
        // Each case returns its own error, so nothing has to be checked after the switch.
        switch (k) {
            case AgentId:
            case LastStarted:
            case LastMachine: {
                auto r = sj::read_string(item, key);
                if (!r) return err(r.error());
                *texts[k] = std::move(r.value());
                break;
            }
            case LastProject: {
                auto r = sj::read_optional_string(item, key);
                if (!r) return err(r.error());
                info.last_project_name = std::move(r.value());
                break;
            }
            case Machines: {
                auto r = read_list<MachineHistoryEntry>(item, key, read_machine_entry);
                if (!r) return err(r.error());
                info.machine_history = std::move(r.value());
                break;
            }
            case Projects: {
                auto r = read_list<ProjectHistoryEntry>(item, key, read_project_entry);
                if (!r) return err(r.error());
                info.project_history = std::move(r.value());
                break;
            }
            default:
                break;
        }
    }
    // Only the three texts are required. An object holding just these reads with no project name
    // and two empty lists, and to_json then adds both lists as `[]`.
    if (auto s = keys.require({AgentId, LastStarted, LastMachine}); !s) return err(s.error());
    return info;
}

}  // namespace rook
