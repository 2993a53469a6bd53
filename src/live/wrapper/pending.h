#pragma once
// The Psyche's unanswered messages. Every ordinary message the inner poll
// hands over is kept here until a run that exited 0 has answered it; failed
// runs are retried in order, the oldest first, on a back-off. A message
// that still fails after kMaxRunTries is given up: its sender is told, and
// it is kept as "unanswered" for the next run that succeeds to see.
//
// The file pending-messages.json in the Psyche's perch holds both lists and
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

namespace rook::wrapper {

// Tries of one message (the first run included) before it is given up; with
// the back-off below that spans about four minutes of failing runs.
inline constexpr std::uint32_t kMaxRunTries = 6;
// Pause after the n-th failed try (n = 1 .. kMaxRunTries - 1).
inline constexpr std::chrono::seconds kRetryBackoff[] = {std::chrono::seconds(5),
                                                         std::chrono::seconds(15),
                                                         std::chrono::seconds(30),
                                                         std::chrono::seconds(60),
                                                         std::chrono::seconds(90)};
// Tests only: every pause this many milliseconds instead.
inline constexpr std::string_view RETRY_BACKOFF_TEST_ENV = "ROOK_TEST_RETRY_BACKOFF_MS";

std::chrono::milliseconds retry_backoff(std::uint32_t failed_tries);

struct PendingMessage {
    std::string message;      // as the inner poll printed it
    std::uint32_t tries = 0;  // failed runs so far
    bool operator==(const PendingMessage&) const = default;
};

std::filesystem::path pending_messages_path(std::string_view psyche_id);

// The two lists as pending-messages.json holds them.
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

    // The lists kept in the Psyche's perch, read at any size. A file that
    // cannot be used (not UTF-8, unreadable, does not parse) is set aside as
    // pending-messages.json.bad-<UTC time> and `problem` says so in one
    // line; when it cannot be moved, this backlog never writes over it.
    static Backlog load(std::string_view psyche_id, std::string* problem = nullptr);

    bool empty() const { return queue_.empty(); }
    const PendingMessage& head() const { return queue_.front(); }
    const std::deque<PendingMessage>& queue() const { return queue_; }
    const std::vector<std::string>& unanswered() const { return unanswered_; }

    // Appends a message and stores the lists; it is due at once when it is
    // the only one.
    void push(std::string message);
    // The head was answered (or, for a pulse, given up): removed and stored.
    void pop_head();
    // The head failed once more: counted, due again after the back-off.
    // Gives the new count.
    std::uint32_t head_failed();
    // The head is given up: moved to the unanswered list.
    void give_up_head();
    // A run that exited 0 carried the unanswered list: cleared.
    void clear_unanswered();

    // Whether the head may run now.
    bool head_due() const;
    // Whole seconds (at least 1) until the head is due; none when empty.
    std::optional<std::uint64_t> wait_secs() const;

  private:
    void store() const;

    std::string psyche_id_;
    bool keep_file_ = false;  // an unusable file could not be set aside
    std::deque<PendingMessage> queue_;
    std::vector<std::string> unanswered_;
    Clock::time_point head_due_at_{};
};

}  // namespace rook::wrapper
