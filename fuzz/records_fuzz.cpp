// The strict record readers. The first byte picks the reader, the rest is the
// file's text. A reader accepts only what its record can hold: whatever it
// accepts, written back, is valid UTF-8 and reads back as the same record,
// and writing that again gives the same text. The generic strict JSON reader
// agrees with nlohmann's on what is JSON, except that it refuses a
// byte-order mark and nesting deeper than its limit. The fast readers of the
// compact forms (the perch record, the session cache) give exactly what the
// full readers give whenever they give anything. The record made to read
// into carries a start time from the clock, which is fixed here (with the
// zone it is written in), so that an input is judged alike on every run.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/base/json_text.h"
#include "common/home/wrapper_state.h"
#include "common/records/compact_record.h"
#include "common/records/strict_json.h"
#include "common/records/types.h"
#include "common/tracked/sessions.h"
#include "common/transport/session_cache.h"
#include "fuzz_check.h"
#include "reminders/pulse.h"
#include "repeatable.h"

using rook::fuzz::utf8_ok;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

void check_value_text(const rook::strict_json::Value& v) {
    FUZZ_CHECK(utf8_ok(v.text));
    FUZZ_CHECK(v.kind != rook::strict_json::Value::Kind::Object || v.keys.size() == v.items.size());
    for (const auto& key : v.keys) FUZZ_CHECK(utf8_ok(key));
    for (const auto& item : v.items) check_value_text(item);
}

void check_strict_json(std::string_view text) {
    const auto strict = rook::strict_json::parse(text);
    // The library's reader stops at a NUL byte; a text is read whole.
    const bool generic =
        text.find('\0') == std::string_view::npos && nlohmann::json::accept(text);
    if (text.starts_with(kBom)) {
        FUZZ_CHECK(!strict);
        return;
    }
    if (strict) {
        FUZZ_CHECK(generic);
        check_value_text(strict.value());
    } else if (generic) {
        std::size_t opens = 0;
        for (char c : text) opens += (c == '[' || c == '{');
        FUZZ_CHECK(opens >= 200);  // only the nesting limit refuses JSON
    }
    // Any text, written as a JSON string, is valid UTF-8 and reads back
    // (invalid sequences become U+FFFD).
    std::string written;
    rook::strict_json::append_string(written, text);
    FUZZ_CHECK(utf8_ok(written));
    const auto back = rook::strict_json::parse(written);
    FUZZ_CHECK(back && back.value().is_string());
    if (utf8_ok(text)) FUZZ_CHECK(back.value().text == text);
}

void check_compact_readers(std::string_view text) {
    if (const auto compact = rook::read_compact_info(text)) {
        const auto full = rook::InfoJson::from_json_tree(text);
        FUZZ_CHECK(full);
        FUZZ_CHECK(*compact == full.value());
    }
    // Read into a record that held another, as a scan reads them.
    rook::InfoJson reused = rook::InfoJson::create("held", "listen", 7, "s", rook::PerchState::Live,
                                                   8u, std::string("/held"));
    reused.parent_id = "p";
    reused.agent_id = "a";
    reused.project_history.push_back({"n", "b", "f", "l"});
    reused.project_history.push_back({"n2", "b2", "f2", "l2"});
    const auto fresh = rook::InfoJson::from_json(text);
    FUZZ_CHECK(rook::InfoJson::read_into(text, reused) == bool(fresh));
    if (fresh) FUZZ_CHECK(reused == fresh.value());
    const auto generic = rook::parse_json_text<nlohmann::ordered_json>(text);
    for (std::string_view session : {"s", "sess-07", ""}) {
        FUZZ_CHECK(rook::find_session_cache_entry(text, session) ==
                   rook::session_cache_entry(generic, session));
    }
}

template <typename Record>
void check_record(std::string_view text) {
    const auto read = Record::from_json(text);
    if (!read) return;
    FUZZ_CHECK(!text.starts_with(kBom));
    const std::string written = read.value().to_json();
    FUZZ_CHECK(utf8_ok(written));
    FUZZ_CHECK(written.find('\n') == std::string::npos);
    const auto again = Record::from_json(written);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(again.value() == read.value());
    FUZZ_CHECK(again.value().to_json() == written);
}

void check_wrapper_state(std::string_view text) {
    const auto read = rook::wrapper_state::parse(text);
    if (!read) return;
    const std::string written = rook::wrapper_state::to_json(*read);
    FUZZ_CHECK(utf8_ok(written));
    const auto again = rook::wrapper_state::parse(written);
    FUZZ_CHECK(again && *again == *read);
}

void check_sessions(std::string_view text) {
    for (const auto& entry : rook::parse_session_lines(text)) {
        FUZZ_CHECK(utf8_ok(entry.ts) && utf8_ok(entry.session_uuid) && utf8_ok(entry.trigger));
        const std::string line =
            rook::compose_session_line(entry.ts, entry.session_uuid, entry.trigger);
        FUZZ_CHECK(utf8_ok(line));
        FUZZ_CHECK(line.ends_with('\n') && line.find('\n') == line.size() - 1);
        const auto again = rook::parse_session_lines(line);
        FUZZ_CHECK(again.size() == 1 && again[0] == entry);
    }
}

void check_pulses(std::string_view text) {
    const auto entries = rook::new_alarm::parse_pulse_entries(text);
    const std::string written = rook::new_alarm::render_pulse_entries(entries);
    FUZZ_CHECK(utf8_ok(written));
    FUZZ_CHECK(rook::new_alarm::parse_pulse_entries(written) == entries);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const auto text = rook::fuzz::as_text(data + 1, size - 1);
    switch (data[0] % 6) {
        case 0:
            check_record<rook::InfoJson>(text);
            check_compact_readers(text);
            break;
        case 1:
            check_record<rook::TrackedAgentInfo>(text);
            break;
        case 2:
            check_wrapper_state(text);
            break;
        case 3:
            check_sessions(text);
            break;
        case 4:
            check_pulses(text);
            break;
        default:
            check_strict_json(text);
            break;
    }
    return 0;
}
