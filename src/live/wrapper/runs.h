#pragma once
// The runs of the Psyche's headless assistant session: the fresh start that
// opens a session, the resumed run that gives it one message, the final run
// at signoff, the routing of the markers in a reply, and the recovery after
// a pulse that got no reply.
//
// A run's text counts as a reply only when the tool exited 0: the host
// prints a failed model request ("API Error: ...") on standard output with
// exit code 1.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/state.h"

namespace rook::wrapper {

// The options of every resumed and final run after the session id.
inline constexpr std::string_view RUN_MODEL = "sonnet";
inline constexpr std::string_view RUN_FALLBACK_MODEL = "opus";
inline constexpr std::string_view RUN_EFFORT = "medium";
inline constexpr std::string_view RUN_TOOLS = "Read,Edit,Write";

// The 13 arguments of a resumed or final run of `session_uuid`.
std::vector<std::string> resume_args(std::string_view session_uuid);
// The arguments of a fresh start: "-p", "--session-id", the id, then the
// resumed run's options after the session id.
std::vector<std::string> init_args(std::string_view session_uuid);

// "[Current time: <local RFC 3339>]\n" + message + passive context.
std::string compose_run_input(const WrapperState& state, std::string_view message);

// The Psyche's instruction file psyche.md in the tracked root, written from
// the built-in text when missing; gives its text.
std::string ensure_psyche_md();
// The built-in instruction text.
std::string_view default_psyche_md();
// What a fresh start gives after psyche.md (shared by every Psyche): the
// Psyche's id, its Self's, and its folder agents/<self>/ in the tracked
// root, between "[PSYCHE_IDENTITY]" and "[/PSYCHE_IDENTITY]" lines.
std::string psyche_identity_block(std::string_view self_id);

// Starts a fresh session under a new random id with init_args, and psyche.md
// and psyche_identity_block on standard input. True when the tool exited 0: the new id then becomes
// session_uuid (with last_fresh_launch) and is published in the Psyche's
// wrapper-state.json. A failed start leaves session_uuid and the published
// state as they were, with one exception: at a cold start (no session yet)
// the id is published before the run, because live start looks for it
// within about two seconds, and a start that failed after the host had
// opened the session (it printed "API Error: ...") keeps that id, which
// later runs can resume; any other failed cold start withdraws it.
bool init_session(WrapperState& state);

struct RunOutcome {
    std::optional<std::string> reply;  // none: no reply (failed run, no output)
    int exit_code = -1;                // -1: not started or not waited for
    bool timed_out = false;            // ended at the run's time limit
    bool unknown_session = false;      // "No conversation found": needs a fresh session
    std::string failure;               // first line of what a failed run printed
};

// One resumed run with the message; on a reply it also writes the "pulse"
// row of the sessions log.
RunOutcome resume_session_with_exit(const WrapperState& state, std::string_view message);
std::optional<std::string> resume_session_checked(const WrapperState& state,
                                                  std::string_view message);

// The last line a wrapper logs after its final session, once it has said
// why it ends.
inline constexpr std::string_view FINAL_SESSION_CLOSING =
    "Final psyche invocation complete, wrapper exiting";

// The last run before the wrapper ends, resuming the Psyche's session: its
// reply is set only when it exited 0.
RunOutcome final_run(const WrapperState& state, std::string_view message);
// The same run giving the tool's exit code (-1: not started or not waited
// for), for a caller that keeps a file unless the run succeeded.
int final_session_with_exit(const WrapperState& state, std::string_view message);
// The same run, then the closing line; always true (leave the loop).
bool final_session(const WrapperState& state, std::string_view message);

// Sends `body` to `target` from the Psyche; a failing send never escapes
// (a broken send never ends the wrapper).
void deliver_from_psyche(const WrapperState& state, std::string_view target,
                         std::string_view body);

// Sends each REPLY to the message's sender (the Self when there is none or
// when the sender is the Psyche itself) and each NOTIFY to the Self, from the
// Psyche. Targets the send path would refuse are logged and skipped; a
// failing send never escapes.
void route_markers(const WrapperState& state, std::string_view message, std::string_view reply);

// When the session cannot go on (the host does not know it, or a pulse kept
// failing): tier 1 a fresh session with `cli_binary` and the message again;
// tier 2 the same with "qcz", whose success switches cli_binary to "qcz" for
// the rest of the process. A tier whose program is not on PATH is skipped;
// a tier whose fresh start fails keeps the session as it was and runs
// nothing. A tier succeeds when its run exits 0; its markers are routed and
// its fresh start gets the boot bookkeeping of a refresh. `before_run`, when
// given, is called before each run of the message (to count the try).
bool handle_pulse_trigger_recovery(WrapperState& state, std::string_view message,
                                   const std::function<void()>& before_run = {});

}  // namespace rook::wrapper
