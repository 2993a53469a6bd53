#pragma once
// `ring` (alias `ask`): send a message and wait for the answer. The caller
// listens on its own perch for the duration of the wait; the first message
// that arrives from the target is the reply and is printed as an EVENT
// line. Other messages that arrive meanwhile are left in the caller's spool
// for its regular listener or hooks.

#include <chrono>
#include <cstdio>
#include <string_view>

namespace rook {

// How long `ring` waits for the reply.
inline constexpr std::chrono::seconds RING_REPLY_WAIT{120};

// Sends `body` from `from` to `target` and waits up to `wait` for the
// reply, which is printed to `out`. Exit code: 0 with a reply, 1 when the
// message could not be sent, the listener could not be bound or no reply
// came in time.
int ring_and_wait(std::string_view target, std::string_view from, std::string_view body,
                  std::chrono::milliseconds wait, std::FILE* out);

}  // namespace rook
