/*
 * Keeps the line of messages a Psyche still has to answer, in memory and in a JSON file in its
 * perch, so that a later wrapper can go on with it. Backlog::load reads the file back and puts it
 * in order, and each later change ends in store. Messages stand before pulses, except that a pulse
 * already tried keeps the head. For a run of the head, count_try raises the count and starts the
 * clock; head_failed then sets the pause from both, or pop_head drops the entry and clears the
 * clock.
 */
#include "live/wrapper/pending.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/base/json_text.h"
#include "common/base/text.h"
#include "common/home/atomic_write.h"
#include "common/home/kept_file.h"
#include "common/home/paths.h"
#include "messaging/poll.h"
#include "platform/file_text.h"

namespace rook::wrapper {

namespace fs = std::filesystem;
using nlohmann::json;

fs::path pending_messages_path(std::string_view psyche_id) {
    return perch_dir(psyche_id) / "pending-messages.json";
}

// One matching line anywhere is enough, whatever text stands before it, and blanks in front of the
// trigger do not matter. The order of the whole queue rests on this test.
bool is_pulse_message(std::string_view message) {
    for (std::string_view line : text::split_lines(message)) {
        if (text::trim(line).starts_with(PULSE_TRIGGER)) return true;
    }
    return false;
}

namespace {

constexpr std::uint64_t kMaxTries = std::numeric_limits<std::uint32_t>::max();

}  // namespace

// One bad entry rejects the whole text, so that no message is lost silently by skipping it. A
// missing or mistyped optional field keeps its default instead, and an object without either list
// gives empty lists.
std::optional<PendingLists> parse_pending_messages(std::string_view text) {
    const json doc = parse_json_text(text);
    if (!doc.is_object()) return std::nullopt;
    PendingLists lists;
    if (auto q = doc.find("queue"); q != doc.end() && q->is_array()) {
        for (const json& e : *q) {
            if (!e.is_object() || !e.contains("message") || !e["message"].is_string()) {
                return std::nullopt;
            }
            PendingMessage m;
            m.message = e["message"].get<std::string>();
            // A count beyond the counter's range is read as its largest
            // value: the message has been tried at least that often.
            if (auto t = e.find("tries"); t != e.end() && t->is_number_unsigned()) {
                m.tries = static_cast<std::uint32_t>(std::min(t->get<std::uint64_t>(), kMaxTries));
            }
            if (auto t = e.find("told"); t != e.end() && t->is_boolean()) m.told = t->get<bool>();
            if (auto t = e.find("told_waiting"); t != e.end() && t->is_boolean()) {
                m.told_waiting = t->get<bool>();
            }
            if (auto t = e.find("told_next_start"); t != e.end() && t->is_boolean()) {
                m.told_next_start = t->get<bool>();
            }
            if (auto t = e.find("held_ms"); t != e.end() && t->is_number_unsigned()) {
                m.held_ms = t->get<std::uint64_t>();
            }
            lists.queue.push_back(std::move(m));
        }
    }
    if (auto u = doc.find("unanswered"); u != doc.end() && u->is_array()) {
        for (const json& e : *u) {
            if (!e.is_string()) return std::nullopt;
            lists.unanswered.push_back(e.get<std::string>());
        }
    }
    return lists;
}

// Flags and times at their defaults are left out, as the parser reads an absent field the same
// way. The due time, the last failure and ran_to_limit are not written, so they do not outlive the
// process.
std::string render_pending_messages(const std::deque<PendingMessage>& queue,
                                    const std::vector<std::string>& unanswered) {
    json q = json::array();
    for (const auto& m : queue) {
        json e = {{"message", m.message}, {"tries", m.tries}};
        if (m.told) e["told"] = true;
        if (m.told_waiting) e["told_waiting"] = true;
        if (m.told_next_start) e["told_next_start"] = true;
        if (m.held_ms > 0) e["held_ms"] = m.held_ms;
        q.push_back(std::move(e));
    }
    const json doc = {{"queue", q}, {"unanswered", unanswered}};
    // The replace handler puts U+FFFD for invalid UTF-8; the default handler would throw, and one
    // bad byte in a message would keep the queue from being saved.
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

Backlog Backlog::load(std::string_view psyche_id, std::string* problem) {
    Backlog b;
    b.psyche_id_ = std::string(psyche_id);
    const fs::path path = pending_messages_path(psyche_id);
    // Read at any size: the file holds what the wrapper held in memory. One
    // that cannot be used is never written over: set aside first, or, when
    // it cannot be moved, left alone while this wrapper runs.
    auto loaded = load_kept_file<PendingLists>(path, platform::kNoSizeLimit, parse_pending_messages);
    if (loaded.value) {
        // An older wrapper kept given-up messages apart; their senders were
        // told, and they are answered first.
        for (std::string& message : loaded.value->unanswered) {
            PendingMessage m;
            m.message = std::move(message);
            // Entered as used up and already told, so that the count goes on from the limit and
            // the sender's first notice counts as given.
            m.tries = kMaxRunTries;
            m.told = true;
            b.queue_.push_back(std::move(m));
        }
        for (PendingMessage& m : loaded.value->queue) b.queue_.push_back(std::move(m));
        // Messages before pulses, each group in its order; a pulse that was
        // tried at the head stays there (its failed turns may be in the
        // session this wrapper took over).
        auto from = b.queue_.begin();
        if (from != b.queue_.end() && is_pulse_message(from->message) && from->tries > 0) ++from;
        // For a tried pulse P1, then P2, A, P3, B, the result is P1, A, B, P2, P3.
        std::stable_partition(from, b.queue_.end(),
                              [](const PendingMessage& m) { return !is_pulse_message(m.message); });
    }
    // Once set, store leaves the file alone and the queue lives in memory only.
    b.keep_file_ = loaded.left_in_place;
    if (problem) *problem = std::move(loaded.problem);
    return b;  // a loaded head is due at once
}

// Moves the time since head_since_ into the head's held_ms and restarts the clock from now, so
// that no stretch counts twice: 4000 ms held plus 1500 ms running becomes 5500 with the clock at
// zero. This comes before the keep_file_ check, so the books are kept even when nothing is
// written.
void Backlog::store() {
    if (!queue_.empty() && head_since_) {
        const auto now = Clock::now();
        const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(now - *head_since_);
        queue_.front().held_ms += static_cast<std::uint64_t>(std::max<std::int64_t>(ran.count(), 0));
        head_since_ = now;
    }
    if (keep_file_) return;
    const fs::path path = pending_messages_path(psyche_id_);
    std::error_code ec;
    // An empty line is stored as no file at all; a failed removal is ignored.
    if (queue_.empty()) {
        fs::remove(path, ec);
        return;
    }
    (void)atomic_write_string(path, render_pending_messages(queue_, {}));
}

// Searches from the back and gives null when only pulses are queued. The pointer leads into the
// queue, so use it before the next change to the line.
const PendingMessage* Backlog::last_message() const {
    for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
        if (!is_pulse_message(it->message)) return &*it;
    }
    return nullptr;
}

// Never puts anything in front of a head that has been tried, so head_since_ and held_ms go on
// belonging to the same entry.
void Backlog::push(std::string message) {
    PendingMessage m;
    m.message = std::move(message);
    m.due_at = Clock::now();
    if (is_pulse_message(m.message)) {
        queue_.push_back(std::move(m));
    } else {
        // In front of the first pulse not tried yet. A pulse at the head
        // that failed keeps its place: its failed turns are in the session
        // and would ride along with this message's run. It is tried again
        // at once instead of after its back-off.
        auto from = queue_.begin();
        if (!queue_.empty() && is_pulse_message(queue_.front().message) &&
            queue_.front().tries > 0) {
            queue_.front().due_at = m.due_at;
            ++from;
        }
        auto at = std::find_if(from, queue_.end(),
                               [](const PendingMessage& e) { return is_pulse_message(e.message); });
        queue_.insert(at, std::move(m));
    }
    store();
}

// The raised count is stored before the caller goes on, so a wrapper that ends in the middle of a
// run leaves that try on record. The clock starts at the first try in this process and runs on
// through the pauses. Gives 0 on an empty queue.
std::uint32_t Backlog::count_try() {
    if (queue_.empty()) return 0;
    if (!head_since_) head_since_ = Clock::now();
    std::uint32_t& count = queue_.front().tries;
    if (count < kMaxTries) ++count;  // a count read at its largest stays there
    const std::uint32_t tries = count;
    store();
    return tries;
}

void Backlog::head_failed(std::string failure, bool ran_to_limit) {
    if (queue_.empty()) return;
    PendingMessage& head = queue_.front();
    head.last_failure = std::move(failure);
    head.ran_to_limit = ran_to_limit;
    // The back-off is cut to what is left of the try window: with 60 s of back-off and 20 s left,
    // the head is due in 20 s, and with nothing left at once.
    head.due_at = Clock::now() + std::min(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               retry_backoff(head.tries)),
                                           head_try_left());
    store();
}

void Backlog::head_told() {
    if (queue_.empty()) return;
    queue_.front().told = true;
    store();
}

void Backlog::mark_told_waiting(std::size_t index) {
    if (index >= queue_.size()) return;
    queue_[index].told_waiting = true;
    store();
}

void Backlog::mark_told_next_start(std::size_t index) {
    if (index >= queue_.size()) return;
    queue_[index].told_next_start = true;
    store();
}

void Backlog::remove_at(std::size_t index) {
    if (index >= queue_.size()) return;
    if (index == 0) {
        // The head must leave through pop_head, which also clears its clock.
        pop_head();
        return;
    }
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(index));
    store();
}

void Backlog::pop_head() {
    if (queue_.empty()) return;
    queue_.pop_front();
    // Cleared before store, which would otherwise charge the old head's running time to the entry
    // that moves up.
    head_since_.reset();
    store();
}

std::chrono::milliseconds Backlog::head_held() const {
    // The stored value may be any 64-bit number, so it is capped at half the signed range; the
    // running time can then be added without overflow.
    if (queue_.empty()) return std::chrono::milliseconds(0);
    auto held = std::chrono::milliseconds(static_cast<std::int64_t>(
        std::min<std::uint64_t>(queue_.front().held_ms, std::numeric_limits<std::int64_t>::max() / 2)));
    if (head_since_) {
        held += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *head_since_);
    }
    return held;
}

std::chrono::milliseconds Backlog::head_hold_left() const {
    const auto left = max_head_hold() - head_held();
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::chrono::milliseconds Backlog::head_try_left() const {
    const auto left = head_try_window() - head_held();
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

bool Backlog::head_due() const { return !queue_.empty() && Clock::now() >= queue_.front().due_at; }

std::chrono::milliseconds Backlog::head_due_in() const {
    if (queue_.empty()) return std::chrono::milliseconds(0);
    // Rounded up, so that 0 means really due: 0.4 ms left gives 1 ms.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(queue_.front().due_at - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

std::optional<std::uint64_t> Backlog::wait_secs() const {
    if (queue_.empty()) return std::nullopt;
    // Rounded down so as not to sleep past the due time, but at least 1: 2500 ms gives 2, 300 ms
    // gives 1, and so does a head already due. No value means that nothing is queued to wait for.
    const auto secs = std::chrono::floor<std::chrono::seconds>(head_due_in()).count();
    return static_cast<std::uint64_t>(std::max<long long>(secs, 1));
}

}  // namespace rook::wrapper
