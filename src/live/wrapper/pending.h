#pragma once
// The Psyche's unanswered messages, in the order they are answered: every
// ordinary message the inner poll hands over is kept here until a run that
// exited 0 has answered it and its markers were routed. What is done with
// the head of the list (tries, back-offs, holds, drops and the notices to
// senders) is the head-of-line policy (head_of_line.h), within the bounds
// of line_bounds.h.
//
// A try is counted, and stored, before its run starts, so a wrapper killed
// between an answer and its routing cannot give one message to the
// assistant without bound.
//
// The file pending-messages.json in the Psyche's perch holds the list and
// is replaced whole after every change, so neither a killed wrapper nor a
// signoff, stop or revive loses a message: the next wrapper of the Psyche
// (the next generation included) takes them up.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/line_bounds.h"

namespace rook::wrapper {

// Whether any line of the message, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse_message(std::string_view message);

struct PendingMessage {
    std::string message;      // as the inner poll printed it
    std::uint32_t tries = 0;  // runs started for it (and starts that found no session)
    bool told = false;        // its sender was told it has not been answered
    // Its sender was told that it waits behind a message not answered yet.
    bool told_waiting = false;
    // Its sender was told that it waits for the agent's next start (its
    // wrapper ended for good with the message still in line).
    bool told_next_start = false;
    // How long it has held the head, in this and earlier wrappers.
    std::uint64_t held_ms = 0;
    // Not stored: its last try was ended at the run limit.
    bool ran_to_limit = false;
    // Not stored: why its last try failed, when this wrapper saw it fail.
    std::optional<std::string> last_failure{};
    // Not stored: when it may run again (a loaded message is due at once).
    std::chrono::steady_clock::time_point due_at{};

    // What the file keeps of it.
    bool operator==(const PendingMessage& o) const {
        return message == o.message && tries == o.tries && told == o.told &&
               told_waiting == o.told_waiting && told_next_start == o.told_next_start &&
               held_ms == o.held_ms;
    }
};

std::filesystem::path pending_messages_path(std::string_view psyche_id);

// The lists as pending-messages.json holds them: "unanswered" is read from
// files of older wrappers (which kept given-up messages there) and written
// empty.
struct PendingLists {
    std::deque<PendingMessage> queue;
    std::vector<std::string> unanswered;
};
// The lists of the file's text; nothing when it is not one JSON object of
// that form (a NUL byte included). A "tries" beyond 32 bits reads as the
// largest count.
std::optional<PendingLists> parse_pending_messages(std::string_view text);
// The file's text for the lists: what parse_pending_messages reads back.
std::string render_pending_messages(const std::deque<PendingMessage>& queue,
                                    const std::vector<std::string>& unanswered);

class Backlog {
  public:
    using Clock = std::chrono::steady_clock;

    // The list kept in the Psyche's perch, read at any size, messages before
    // pulses; messages an older wrapper kept as "unanswered" come first, as
    // told ones. A file that cannot be used (not UTF-8, unreadable, does
    // not parse) is set aside as pending-messages.json.bad-<UTC time> and
    // `problem` says so in one line; when it cannot be moved, this backlog
    // never writes over it.
    static Backlog load(std::string_view psyche_id, std::string* problem = nullptr);

    bool empty() const { return queue_.empty(); }
    const PendingMessage& head() const { return queue_.front(); }
    const std::deque<PendingMessage>& queue() const { return queue_; }
    // The message (not pulse) kept last; none when there is none.
    const PendingMessage* last_message() const;

    // Keeps a message, behind the other messages and in front of the
    // pulses that were not tried yet (a pulse goes last; a pulse at the
    // head that failed keeps its place and is due again at once), and
    // stores the list. A message that becomes the head is due at once.
    void push(std::string message);
    // Counts one try of the head and stores it, before the run starts; the
    // head's hold time runs from its first try in this wrapper. Gives the
    // new count.
    std::uint32_t count_try();
    // The head's try failed: due again after the back-off of its count, and
    // no later than the end of its try window.
    void head_failed(std::string failure, bool ran_to_limit = false);
    // The head's sender was told: stored.
    void head_told();
    // The sender of the message at `index` was told it waits: stored.
    void mark_told_waiting(std::size_t index);
    // The sender of the message at `index` was told it waits for the
    // agent's next start: stored.
    void mark_told_next_start(std::size_t index);
    // The message at `index` was answered (by the final session): removed
    // and stored.
    void remove_at(std::size_t index);
    // How long the head has held its place (0 for an empty list), how much
    // of max_head_hold() it has left, and how much of head_try_window()
    // (the time in which its runs may start).
    std::chrono::milliseconds head_held() const;
    std::chrono::milliseconds head_hold_left() const;
    std::chrono::milliseconds head_try_left() const;
    // The head is done with (answered, dropped or, for a pulse, given up):
    // removed and stored.
    void pop_head();

    // Whether the head may run now, and how long until it may (0 when it
    // may, or the list is empty).
    bool head_due() const;
    std::chrono::milliseconds head_due_in() const;
    // Whole seconds until the head is due, rounded down (a poll of that
    // length ends no later than the head is due) but at least 1; none when
    // empty.
    std::optional<std::uint64_t> wait_secs() const;

  private:
    // Folds the head's running hold time in and replaces the file.
    void store();

    std::string psyche_id_;
    // When the head's hold time last started running in this wrapper.
    std::optional<Clock::time_point> head_since_;
    bool keep_file_ = false;  // an unusable file could not be set aside
    std::deque<PendingMessage> queue_;
};

}  // namespace rook::wrapper
