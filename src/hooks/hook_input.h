#pragma once
// Reading the string keys a hook step needs from the host's JSON input.
// Each step reads its own keys: when its read fails (empty or non-UTF-8
// text, not a JSON object, one of its keys given twice or holding something
// other than a string) all its keys count as absent. Null counts as absent;
// other keys are ignored.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/records/strict_json.h"

namespace rook {

// The hook's input parsed once, for the steps that each read their own keys
// from it: every read gives what reading the text itself would give.
class HookInput {
  public:
    explicit HookInput(std::string_view text);

    // The values of `keys` in their order, or nothing when the read fails.
    std::optional<std::vector<std::optional<std::string>>> strings(
        std::initializer_list<std::string_view> keys) const;

  private:
    // The top-level object; nothing for empty or non-UTF-8 text, text that
    // is not JSON, or JSON that is not an object.
    std::optional<strict_json::Value> root_;
};

// The hook's standard input, read whole (nothing is waited for on a terminal).
std::string read_hook_stdin();

// What the hooks that serve a session (the message hooks, the idle hook)
// read from the host's input: its session id and whether it comes from a
// sub-agent, both from one reading of the text, which takes it as the JSON
// library's reader does (a byte-order mark in front included, a NUL byte
// anywhere making it malformed). A PreToolUse input may carry a whole file:
// the text is checked in one pass that also finds a top-level "agent_id",
// then read only as far as its first top-level "session_id".
struct HookSession {
    // The first top-level "session_id" when it is a text that
    // `is_usable_session_id` accepts; nothing for malformed input, any other
    // shape or value, or an unusable id.
    std::optional<std::string> session_id;
    // Whether the input comes from a sub-agent of the session: the host then
    // sends the parent session's id together with "agent_id" (and
    // "agent_type", which a main conversation started as a named agent may
    // carry too). True when the top-level object has an "agent_id" member
    // (its name written without escapes, as the host writes it) that is not
    // null, and for input that holds "agent_id" (with its quotation marks)
    // but is no JSON object, so that nothing meant for the main
    // conversation goes where it may be lost.
    bool from_subagent = false;
};
HookSession read_hook_session(std::string_view input);

// read_hook_session(input).session_id.
std::optional<std::string> hook_input_session_id(std::string_view input);

// The variables that mark the assistant runs the psyche wrapper starts: every
// run of the Psyche's session carries ROOK_PSYCHE_RUN=1, an echo commune's
// summarising run also ROOK_ECHO_COMMUNE=1.
inline constexpr std::string_view PSYCHE_RUN_ENV = "ROOK_PSYCHE_RUN";
inline constexpr std::string_view ECHO_COMMUNE_ENV = "ROOK_ECHO_COMMUNE";

// True inside such a run (either variable set and not empty). The host sends
// no agent_type for headless runs, so the hooks that must stay out of them
// (the auto-pick, the session resume, the Stop hook) ask this.
bool in_headless_agent_run();

// The variables in which the host tells a hook what kind of run it serves:
// an interactive session has CLAUDE_CODE_ENTRYPOINT=cli and
// CLAUDE_CODE_SESSION_ATTENDED=1, a user's headless `claude -p` run sdk-cli
// and 0.
inline constexpr std::string_view HOST_ENTRYPOINT_ENV = "CLAUDE_CODE_ENTRYPOINT";
inline constexpr std::string_view HOST_ATTENDED_ENV = "CLAUDE_CODE_SESSION_ATTENDED";

// Whether a user attends the run, so that the assistant can ask them
// something (the host offers its AskUserQuestion tool only then): false
// when CLAUDE_CODE_SESSION_ATTENDED is set to anything but "1", or, without
// it, when CLAUDE_CODE_ENTRYPOINT names one of the host's SDK entry points
// ("sdk-…"); true otherwise, a host that says neither included.
bool in_attended_session();

}  // namespace rook
