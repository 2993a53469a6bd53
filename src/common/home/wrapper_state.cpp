/*
 * Stores a small three-member state as JSON in an agent's perch directory and reads it back
 * strictly. to_json and parse are the two halves of the format, and the functions that take a path
 * or an agent id go through them. One read, load_and_delete, takes the state and removes the file;
 * the other, read_wrapper_state, leaves it in place.
 */
#include "common/home/wrapper_state.h"

#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "common/home/kept_file.h"
#include "common/base/json_text.h"
#include "common/home/atomic_write.h"
#include "platform/file_text.h"
#include "common/home/paths.h"

namespace rook {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr const char* kUuid = "session_uuid";
constexpr const char* kGen = "gen";
constexpr const char* kEpoch = "last_fresh_launch_epoch";

// wrapper-state.json -> wrapper-state.json.tmp; a name without an extension
// gets ".json.tmp" appended.
fs::path state_temp_stem(const fs::path& path) {
    fs::path stem = path;
    stem.replace_extension("json.tmp");
    return stem;
}

}  // namespace

namespace wrapper_state {

std::string to_json(const WrapperHandoffState& state) {
    ordered_json j;
    j[kUuid] = state.session_uuid;
    j[kGen] = state.gen;
    j[kEpoch] = state.last_fresh_launch_epoch;
    // Text that is not UTF-8 is written with replacement characters, where the default handler
    // would throw.
    return j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<WrapperHandoffState> parse(std::string_view text) {
    // A repeated record member is refused, so watch the top-level keys as
    // they are parsed (the JSON library itself keeps the last one silently).
    // Members the record does not know are ignored, repeated or not.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;  // a byte-order mark is no JSON
    std::set<std::string> seen;
    bool duplicate = false;
    auto watch = [&](int depth, ordered_json::parse_event_t event, ordered_json& value) {
        // Depth 1 is the top-level object's own keys, so a "gen" inside some unknown member's
        // value is not counted as a repeat.
        if (depth == 1 && event == ordered_json::parse_event_t::key) {
            const auto& key = value.get_ref<const std::string&>();
            const bool known = key == kUuid || key == kGen || key == kEpoch;
            if (known && !seen.insert(key).second) duplicate = true;
        }
        return true;
    };
    ordered_json j = parse_json_text<ordered_json>(text, watch);
    if (j.is_discarded() || duplicate || !j.is_object()) return std::nullopt;

    auto uuid = j.find(kUuid);
    auto gen = j.find(kGen);
    auto epoch = j.find(kEpoch);
    if (uuid == j.end() || gen == j.end() || epoch == j.end()) return std::nullopt;
    if (!uuid->is_string()) return std::nullopt;

    WrapperHandoffState state;
    state.session_uuid = uuid->get<std::string>();

    // The parser stores a whole number without a minus sign as unsigned, so -1 and 1.0 are both
    // refused here.
    if (!gen->is_number_unsigned()) return std::nullopt;
    const auto g = gen->get<std::uint64_t>();
    // Checked before the cast, which would turn 4294967296 into 0.
    if (g > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    state.gen = static_cast<std::uint32_t>(g);

    // The unsigned test comes first because is_number_integer() is true for unsigned values too,
    // and the range check would be passed by. The second branch is thus left with negative
    // numbers, and 1.5 reaches the last one.
    if (epoch->is_number_unsigned()) {
        const auto e = epoch->get<std::uint64_t>();
        if (e > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return std::nullopt;
        }
        state.last_fresh_launch_epoch = static_cast<std::int64_t>(e);
    } else if (epoch->is_number_integer()) {
        state.last_fresh_launch_epoch = epoch->get<std::int64_t>();
    } else {
        return std::nullopt;
    }
    return state;
}

Status<std::error_code> write_atomic(const fs::path& path, const WrapperHandoffState& state) {
    return replace_file_via_temp(path, state_temp_stem(path), to_json(state));
}

std::optional<WrapperHandoffState> load_and_delete(const fs::path& path, std::string* problem) {
    auto loaded = load_kept_file<WrapperHandoffState>(path, kMaxTextFileBytes, parse);
    // Assigned on success as well, so text the caller had there before is overwritten.
    if (problem) *problem = std::move(loaded.problem);
    if (!loaded.value) return std::nullopt;
    auto state = std::move(loaded.value);
    std::error_code ec;
    // The file goes only once its state has been parsed into memory.
    fs::remove(path, ec);
    return state;
}

}  // namespace wrapper_state

fs::path wrapper_state_path(std::string_view agent_id) {
    return perch_dir(agent_id) / "wrapper-state.json";
}

std::optional<WrapperHandoffState> read_wrapper_state(std::string_view agent_id) {
    // Read directly and not through load_kept_file, which would set a malformed file aside.
    auto text = read_utf8_file(wrapper_state_path(agent_id));
    if (!text) return std::nullopt;
    return wrapper_state::parse(*text);
}

Status<std::error_code> write_wrapper_state(std::string_view agent_id,
                                            const WrapperHandoffState& state) {
    std::error_code ec;
    // The error is dropped because a directory that is still missing makes the write below fail,
    // and that failure is returned.
    fs::create_directories(perch_dir(agent_id), ec);
    return wrapper_state::write_atomic(wrapper_state_path(agent_id), state);
}

}  // namespace rook
