#pragma once
// The message hooks: `hook-check` (the host's PreToolUse hook) and
// `hook-prompt` (UserPromptSubmit). Each reads the hook's JSON object from
// standard input, finds the perch of the calling session and, when messages
// wait in its spool, prints them as one <rook_messages> block inside the
// answer object the host adds to the session's context. Nothing waiting
// prints nothing. The hooks never fail the host's call: bad input, a missing
// perch or a spool error all end quietly with status 0.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace rook {

// The host's event names: "PreToolUse" and "UserPromptSubmit".
inline constexpr std::string_view PRE_TOOL_USE_EVENT = "PreToolUse";
inline constexpr std::string_view USER_PROMPT_SUBMIT_EVENT = "UserPromptSubmit";

// {"hookSpecificOutput":{"hookEventName":event,"additionalContext":context}}
// as compact JSON (bytes that are not UTF-8 become U+FFFD).
std::string hook_answer_json(std::string_view event_name, std::string_view context);

// Shows one block text; true when it was shown (written out in full).
using BlockSink = std::function<bool(const std::string& block)>;

// Takes the waiting messages of the perch's spool (deferred ones included)
// and hands their block to `show`. Only the messages shown whole are marked
// delivered, and only when `show` succeeded; what did not fit under the cap
// stays waiting (and the perch's `.has-messages` flag stays set for it). A
// first message too long for the block is shown cut once and left to `poll`
// (the shown-cut file): later runs pass over it, and it keeps no flag set.
// Returns true when a block was shown. Does no database work when the perch
// has no spool, or has no `.has-messages` flag and was last looked at (the
// `.hook-checked` marker) after it was set up. When the spool is refused as
// damaged (its error names `rook doctor --fix`) and `refused` is given, the
// error is stored there.
bool hand_over_pending_block(std::string_view perch_id, const BlockSink& show,
                             std::string* refused = nullptr);

// The one line `hook-prompt` shows while the perch's spool is refused as
// damaged: its messages cannot be shown until `rook doctor --fix` repairs it.
std::string refused_spool_line(std::string_view perch_id, std::string_view error);

// The whole hook run for one event; returns the exit status (always 0).
// `hook-prompt` shows the refused-spool line while the spool is refused;
// `hook-check`, which runs at every tool call, stays silent then.
int run_message_hook(std::string_view event_name);

}  // namespace rook
