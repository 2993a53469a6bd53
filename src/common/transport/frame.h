#pragma once
// The wire frame of one pushed message: a 4-byte big-endian length, then
// that many bytes of UTF-8 text. The text is "__REPLY_TO__:{sender}\n{body}\n"
// when the message has a sender, else "{body}\n".

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result.h"
#include "platform/tcp.h"

namespace rook {

// What a payload with a sender begins with, before the sender and a line feed.
inline constexpr std::string_view REPLY_PREFIX = "__REPLY_TO__:";

// Largest payload a reader accepts (16 MiB; exactly this much is accepted).
inline constexpr std::size_t MAX_FRAME_BYTES = 16777216;

// How long a sender may take to write a frame, and a listener to read one
// from an accepted connection.
inline constexpr std::chrono::milliseconds FRAME_IO_TIMEOUT{2000};

// The byte a listener writes back once it has taken a frame. A sender that
// gets it knows the frame reached a listener of its own user; without it
// the sender keeps the message in the spool instead. The sender answers it
// at once with the same byte (its confirmation).
inline constexpr char FRAME_ACK = '\x06';

// The byte a sender writes after a whole frame when no FRAME_ACK came in
// time: it keeps the message in the spool itself, so a listener that reads
// the frame late must drop it. The sender's verdict is final: a listener
// delivers a frame unless the sender withdraws it, so a frame is never both
// printed and spooled.
inline constexpr char FRAME_NAK = '\x15';

// How long a listener waits, after its FRAME_ACK, for the sender's verdict
// (confirmation, withdrawal or close); silence counts as confirmation.
// Longer than the sender's own wait for the answer, so the withdrawal of a
// sender that gave up is always heard.
inline constexpr std::chrono::milliseconds FRAME_VERDICT_TIMEOUT{3000};

// The payload text for a sender and a body.
std::string frame_payload(std::string_view sender, std::string_view body);

// The 4-byte length and the payload.
std::string encode_frame(std::string_view payload);

// Writes one frame before the deadline. A payload over MAX_FRAME_BYTES is
// refused without writing anything, since no reader would accept it.
Status<> write_frame(const platform::Socket& sock, std::string_view sender, std::string_view body,
                     platform::Clock::time_point deadline);

// Sender: waits before the deadline for the listener's FRAME_ACK and
// confirms it at once, so that the listener need not wait for the close.
bool wait_for_ack(const platform::Socket& sock, platform::Clock::time_point deadline);
// Sender: withdraws a wholly written frame that got no FRAME_ACK (writes
// FRAME_NAK). Never call it after a failed or partial write_frame: the byte
// would be read as part of the frame.
void withdraw_frame(const platform::Socket& sock);
// Answers a taken frame; failures are ignored (the sender may be gone).
void send_ack(const platform::Socket& sock);
// Listener, after send_ack: false when the sender withdrew the frame before
// the deadline; true when it confirmed, closed, failed or said nothing.
bool sender_keeps_frame_pushed(const platform::Socket& sock, platform::Clock::time_point deadline);

// Reads one frame before the deadline: "Message too large: {} bytes" for a
// length over the limit; an error for a short read or text that is not
// valid UTF-8.
Result<std::string> read_frame(const platform::Socket& sock, platform::Clock::time_point deadline);

// A delivered message split into its sender (empty when none) and body.
struct DeliveredMessage {
    std::string from;
    std::string body;
};

// Splits a frame's text (whose final line feed is not part of the body) or
// a drained spool row's rendered text (which has none).
DeliveredMessage split_frame_text(std::string_view text);
DeliveredMessage split_spool_text(std::string_view text);

}  // namespace rook
