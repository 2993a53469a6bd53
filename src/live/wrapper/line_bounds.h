#pragma once
// The bounds of the Psyche's line of unanswered messages: how many tries a
// message at its head gets, how long it may hold the head, the least time a
// session start made for it is given, and the pauses between its tries.
// The line itself is pending.h; the policy that applies these bounds is
// head_of_line.h.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace rook::wrapper {

// Tries of one message (the first run included) after which its sender is
// told that it has not been answered; with the back-off below that spans
// about three and a half minutes of failing runs.
inline constexpr std::uint32_t kMaxRunTries = 6;
// Tries after which a message is dropped: the told message keeps its place
// at the head for this many tries in all, one every last back-off.
inline constexpr std::uint32_t kMaxRunsInAll = 12;
// The longest one message (or pulse) holds the head of the line, from its
// first try until it is answered or dropped, its runs included (a fresh
// session started for it too): its runs start only within
// head_try_window() of its first try and are ended at the window's end,
// but a session start is given head_run_floor() at least, so the last run
// ends within this bound; the head is dropped once the window is over.
// Senders waiting behind it are told how long their wait may last from
// this bound.
inline constexpr std::chrono::minutes kMaxHeadHold{60};
// Tests only: the bound in whole seconds instead.
inline constexpr std::string_view HEAD_HOLD_TEST_ENV = "ROOK_TEST_HEAD_HOLD_SECS";
std::chrono::milliseconds max_head_hold();

// The least time a session start made for the head is given, however
// little of its window is left: a start ended early burns its session id
// (the host never takes that id for a new session again). Never more than
// the run limit, nor than half of max_head_hold().
inline constexpr std::chrono::minutes kHeadRunFloor{2};
std::chrono::milliseconds head_run_floor();
// How long after its first try the head's runs may start:
// max_head_hold() less head_run_floor().
std::chrono::milliseconds head_try_window();

// Pause after the n-th failed try (n = 1 .. kMaxRunTries - 1); later tries
// keep the last pause.
inline constexpr std::chrono::seconds kRetryBackoff[] = {std::chrono::seconds(5),
                                                         std::chrono::seconds(15),
                                                         std::chrono::seconds(30),
                                                         std::chrono::seconds(60),
                                                         std::chrono::seconds(90)};
// Tests only: every pause this many milliseconds instead.
inline constexpr std::string_view RETRY_BACKOFF_TEST_ENV = "ROOK_TEST_RETRY_BACKOFF_MS";

std::chrono::milliseconds retry_backoff(std::uint32_t failed_tries);

}  // namespace rook::wrapper
