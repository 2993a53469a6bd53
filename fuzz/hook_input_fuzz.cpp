// The hook input reader: the session id is the top-level "session_id" text
// of the host's JSON object, when it is usable as one (non-empty, short, no
// control characters). It never fails on any input; what it returns is valid
// UTF-8 and usable; on a well-formed object with no key given twice it
// returns exactly what a full JSON reader finds there, when that is usable,
// and on input the full reader refuses it returns nothing.
// A NUL byte anywhere makes the input malformed (the full reader would stop
// at it and read only what comes before). The same reading says whether the
// input comes from a sub-agent: a top-level "agent_id" that is not null, as
// the full reader finds it (its name written without escapes), or any
// mention of the key in input that is no JSON object.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base/json_text.h"
#include "common/records/id_validate.h"
#include "fuzz_check.h"
#include "repeatable.h"
#include "hooks/hook_input.h"

using rook::fuzz::utf8_ok;

extern "C" int LLVMFuzzerInitialize(int*, char*** argv) {
    rook::fuzz::repeatable_start(*argv);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto input = rook::fuzz::as_text(data, size);
    const auto read = rook::read_hook_session(input);
    const auto& id = read.session_id;
    FUZZ_CHECK(rook::hook_input_session_id(input) == id);
    // Only a text that holds the key names a sub-agent.
    const bool names_agent_id = input.find("\"agent_id\"") != std::string::npos;
    if (!names_agent_id) FUZZ_CHECK(!read.from_subagent);
    if (id) {
        FUZZ_CHECK(!id->empty());
        FUZZ_CHECK(utf8_ok(*id));
        FUZZ_CHECK(rook::is_usable_session_id(*id));
    }

    if (input.find('\0') != std::string::npos) {
        FUZZ_CHECK(!id);
        FUZZ_CHECK(read.from_subagent == names_agent_id);
        return 0;
    }

    // The full reader, counting the top-level keys as it goes so that an
    // object with a key given twice (whose last value the full reader keeps)
    // can be told apart.
    std::size_t top_keys = 0;
    const nlohmann::json::parser_callback_t count =
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if (event == nlohmann::json::parse_event_t::key && depth == 1) ++top_keys;
            return true;
        };
    const auto doc = nlohmann::json::parse(input, count, /*allow_exceptions=*/false);
    // The well-formedness check agrees with the full reader on every input.
    FUZZ_CHECK(rook::is_json_text(input) == !doc.is_discarded());
    if (doc.is_discarded() || !doc.is_object()) {
        FUZZ_CHECK(!id);  // malformed, or an array, a text, a number...
        // Input that holds the key but is no object is left to the sub-agent.
        FUZZ_CHECK(read.from_subagent == names_agent_id);
        return 0;
    }
    if (top_keys != doc.size()) return 0;
    const auto agent = doc.find("agent_id");
    const bool agent_given = agent != doc.end() && !agent->is_null();
    if (read.from_subagent) FUZZ_CHECK(agent_given);
    // Without an escape anywhere, every name is written as it is.
    if (input.find('\\') == std::string::npos) FUZZ_CHECK(read.from_subagent == agent_given);
    const auto it = doc.find("session_id");
    if (it == doc.end() || !it->is_string() ||
        !rook::is_usable_session_id(it->get<std::string>())) {
        FUZZ_CHECK(!id);
        return 0;
    }
    FUZZ_CHECK(id && *id == it->get<std::string>());
    return 0;
}
