/*
 * Turns a psyche status record into JSON text and back, and keeps it in one file per id. Writing
 * goes from render_psyche_status to an atomic replace; reading goes through parse_psyche_status,
 * which gives a whole record or nothing, except that a bad period is merely dropped. Both file
 * operations check the id before it becomes part of a path.
 */
#include "live/context/status.h"

#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/records/id_validate.h"
#include "common/records/period.h"
#include "common/records/strict_json.h"
#include "platform/file_text.h"

namespace rook {

namespace sj = strict_json;

// Does not check the id; a caller has to do that first, as the two below do.
std::filesystem::path psyche_status_path(std::string_view id) {
    return join_component(status_dir(), std::string(id) + ".json");
}

std::string render_psyche_status(const PsycheStatus& status) {
    std::string out = "{\n  \"generation\": ";
    out += std::to_string(status.generation);
    out += ",\n  \"session_name\": ";
    sj::append_string(out, status.session_name);
    out += ",\n  \"last_started\": ";
    sj::append_string(out, status.last_started);
    // Without a period the key is left out, not written as null, and parsing the text gives an
    // empty period again.
    if (status.period) out += ",\n  \"period\": " + std::to_string(*status.period);
    out += "\n}";
    return out;
}

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
    auto parsed = sj::parse(text);
    if (!parsed || !parsed.value().is_object()) return std::nullopt;
    const sj::Value& v = parsed.value();
    enum { Generation, SessionName, LastStarted, Period };
    // The order of these names must match the enum above, since index() gives positions that are
    // compared with its values.
    sj::KnownKeys keys({"generation", "session_name", "last_started", "period"});
    PsycheStatus status;
    for (std::size_t i = 0; i < v.keys.size(); ++i) {
        const int k = keys.index(v.keys[i]);
        if (k < 0) continue;
        // A known key seen twice refuses the whole record, even a second "period".
        if (!keys.see(k)) return std::nullopt;
        const sj::Value& item = v.items[i];
        if (k == Generation) {
            auto gen = sj::read_u32(item, "generation");
            if (!gen) return std::nullopt;
            status.generation = gen.value();
        } else if (k == Period) {
            auto secs = sj::read_u32(item, "period");
            // A period out of range, such as 0, leaves the field empty and the rest of the record
            // in use.
            if (secs && check_period("period", std::uint64_t{secs.value()}, 1)) {
                status.period = secs.value();
            }
        } else {
            if (!item.is_string()) return std::nullopt;
            (k == SessionName ? status.session_name : status.last_started) = item.text;
        }
    }
    if (!keys.require({Generation, SessionName, LastStarted})) return std::nullopt;
    return status;
}

std::optional<PsycheStatus> read_psyche_status(std::string_view id) {
    if (!validate_agent_id(id)) return std::nullopt;
    const auto text = read_utf8_file(psyche_status_path(id));
    if (!text) return std::nullopt;
    return parse_psyche_status(*text);
}

void write_psyche_status(std::string_view id, const PsycheStatus& status) {
    if (!validate_agent_id(id)) return;
    (void)atomic_write_string(psyche_status_path(id), render_psyche_status(status));
}

}  // namespace rook
