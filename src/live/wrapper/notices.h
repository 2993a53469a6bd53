#pragma once
// The notices the psyche wrapper sends the sender of a message that has no
// answer yet: its own message failed and waits for another try, it was
// dropped, it waits behind one that fails, or it waits for the agent's
// next start. Each names the message by
// its first words, gives the last failure on one line, and fits one EVENT
// line at the sender's listener (never split into EVENT-PART lines): the
// quote and the failure are cut until it does.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rook::wrapper {

// "60 min", "90 s", "100 ms": a duration as a notice or log line says it,
// rounded up to the unit.
std::string duration_text(std::chrono::milliseconds d);

// The first words of a message's text (the body of its EVENT envelope,
// unescaped, line breaks as blanks), at most `max_chars` characters, "…"
// marking a cut.
std::string message_first_words(std::string_view message, std::size_t max_chars);

// The sender's own message failed `tries` times and stays first in line:
// up to `tries_left` more tries, pauses of at most `pause` between them,
// for at most `hold_left` more (`hold_bound` in all).
std::string unanswered_notice(std::string_view sender, std::string_view psyche_id,
                              std::string_view message, std::uint32_t tries,
                              std::string_view failure, std::uint32_t tries_left,
                              std::chrono::milliseconds pause, std::chrono::milliseconds hold_left,
                              std::chrono::milliseconds hold_bound);

// The sender's message was dropped after `tries` tries; `out_of_time`:
// because it held the head for `hold_bound`.
std::string dropped_notice(std::string_view sender, std::string_view psyche_id,
                           std::string_view message, std::uint32_t tries, std::string_view failure,
                           bool out_of_time, std::chrono::milliseconds hold_bound);

// The sender's message waits behind `ahead` earlier ones, the first of
// which fails; its own first try comes within `wait_bound`.
std::string waiting_notice(std::string_view sender, std::string_view psyche_id,
                           std::string_view message, std::size_t ahead, std::string_view failure,
                           std::chrono::milliseconds wait_bound,
                           std::chrono::milliseconds hold_bound);

// The sender's message was still in line when the wrapper of `self_id`'s
// Psyche ended for good (a signoff, or its Self gone): it waits for the
// agent's next start.
std::string next_start_notice(std::string_view sender, std::string_view psyche_id,
                              std::string_view message, std::string_view self_id);

}  // namespace rook::wrapper
