#pragma once
// The <rook_messages> block that the message hooks put into a session's
// context: one element per waiting message, each with a priority, a closing
// banner that tells the session how to react, and a size cap.
//
// `format_rook_messages` builds the block for a list of messages, cutting the
// whole text at the cap. The hooks use `compose_pending_block`, which keeps
// the block to whole messages, so a message is never shown cut and then
// treated as delivered: what did not fit stays waiting for the next hook or
// for `poll`. Only a message actually shown cut gets a note, and it names
// the command that writes that message whole into a file from the
// assistant's Bash tool (a streaming `poll` would never end there, and the
// tool shows a long output only in part), for its Read tool.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/escape.h"  // xml_escape

namespace rook {

// One waiting message: the sender (empty for an anonymous message) and body.
struct RookMessage {
    std::string from;
    std::string body;
};

// The cap on the block, in bytes, before the truncation note.
inline constexpr std::size_t ROOK_MESSAGES_CAP = 9500;

// No block holds more whole messages than this: every message line takes
// at least 54 bytes (empty sender and body), the tags around them 34.
inline constexpr std::size_t MAX_WHOLE_MESSAGES = (ROOK_MESSAGES_CAP - 34) / 54;

// The note of the plain formatter, after a block cut at the cap.
inline constexpr std::string_view TRUNCATION_NOTE =
    "\n[Messages truncated. Run $ROOK poll to see remaining.]";

// The note after a message the hooks showed cut: the command that writes
// it whole into a new file with `poll <id> --once` from the Bash tool (which
// shows an output over about 30 KB only as a preview), that the Read tool
// reads that file, and that it may be deleted once read.
std::string cut_message_note(std::string_view perch_id);

inline constexpr std::string_view HIGH_PRIORITY_BANNER =
    "[ROOK SYSTEM - HIGHEST PRIORITY] You have received high-priority rook messages above. "
    "STOP your current task and acknowledge each high-priority message BEFORE continuing with "
    "any tool use. If you are about to spawn subagent(s), run them in the background so you "
    "remain available for incoming messages.";

inline constexpr std::string_view INFORMATIONAL_BANNER =
    "[ROOK SYSTEM] Informational rook messages above \u2014 no acknowledgment needed. Continue "
    "your current task.";

// True when the body contains "[WORKING_PERCH_NOTICE]".
bool is_informational(std::string_view body);

// "info" for an informational body, else "normal" for a sender ending in
// "-psyche", else "high" (an empty sender included).
std::string_view classify_priority(std::string_view from, std::string_view body);

// The whole block for `messages` in their order, cut at ROOK_MESSAGES_CAP
// bytes (never inside a UTF-8 character) with the truncation note appended
// when it is longer.
std::string format_rook_messages(const std::vector<RookMessage>& messages);

// How many leading messages of `messages` fit whole, with the closing tag and
// banner, into ROOK_MESSAGES_CAP bytes.
std::size_t whole_messages_within_cap(const std::vector<RookMessage>& messages);

// What a hook prints for the messages that wait, and how many of them (from
// the front) it shows whole and may mark delivered.
struct PendingBlock {
    std::string text;
    std::size_t delivered = 0;
};

// The block of the leading messages that fit whole; those left out stay
// waiting for the next hook, and the block says nothing of them. When not
// even the first message fits with the closing tags and banner, the block
// is that of the first message alone with its body cut so that the block,
// its closing tags and banner kept, holds at most ROOK_MESSAGES_CAP bytes,
// followed by `cut_message_note(perch_id)`; `delivered` is 0: the message
// reaches the session whole only through `poll`.
PendingBlock compose_pending_block(const std::vector<RookMessage>& messages,
                                   std::string_view perch_id);

// Splits a drained spool text ("__REPLY_TO__:" + sender + "\n" + body, or a
// bare body) into sender and body.
RookMessage split_rendered_message(std::string_view text);

}  // namespace rook
