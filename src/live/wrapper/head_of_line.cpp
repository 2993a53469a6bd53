#include "live/wrapper/head_of_line.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/base/text.h"
#include "common/records/markers.h"
#include "common/records/id_validate.h"
#include "common/home/perches.h"
#include "live/wrapper/boot.h"
#include "live/wrapper/drops.h"
#include "live/wrapper/notices.h"
#include "live/wrapper/run_limits.h"
#include "live/wrapper/runs.h"
#include "live/wrapper/state.h"
#include "messaging/events.h"
#include "messaging/file_drop.h"
#include "messaging/handed_over.h"
#include "messaging/send.h"

namespace rook::wrapper {

namespace {

// The path a commune drop's event names; none for any other entry.
std::optional<std::string> commune_drop_path(std::string_view message) {
    auto drop = parse_file_drop_event(message);
    if (!drop || drop->first != "commune") return std::nullopt;
    return std::move(drop->second);
}

}  // namespace

bool is_commune_drop_message(std::string_view message) {
    return commune_drop_path(message).has_value();
}

DropConsumer drop_consumer_for(WrapperState& state) {
    DropConsumer consumer;
    consumer.self_id = state.self_id;
    consumer.project_dir = self_project_dir(state.self_id);
    consumer.log = [&state](const std::string& line) { state.log(line); };
    consumer.generation_started = state.generation_started;
    return consumer;
}

std::vector<std::string> commune_drops_in_line(const WrapperState& state) {
    std::vector<std::string> paths;
    for (const PendingMessage& m : state.backlog.queue()) {
        if (auto path = commune_drop_path(m.message)) paths.push_back(std::move(*path));
    }
    return paths;
}

namespace {

// What an entry of the line is, for the log.
std::string entry_kind(std::string_view message) {
    if (is_pulse_message(message)) return "pulse";
    if (is_commune_drop_message(message)) return "commune drop";
    return "message";
}

// A sender's message (not a pulse, nor a commune drop of the Self).
bool is_sender_message(std::string_view message) {
    return !is_pulse_message(message) && !is_commune_drop_message(message);
}

// The wrapper's monotonic clock in seconds with milliseconds, for log lines
// that a bound told to a sender can be checked against.
std::string line_clock_text() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    char text[48];
    std::snprintf(text, sizeof text, "t=%lld.%03llds", static_cast<long long>(ms / 1000),
                  static_cast<long long>(ms % 1000));
    return text;
}

// Why the head's last try failed, as far as this wrapper knows.
std::string last_failure(const PendingMessage& head) {
    return head.last_failure.value_or(
        "an earlier wrapper of the Psyche ended before an answer was sent");
}

// Whom a notice about a message goes to: its sender. A pulse, a commune
// drop (the Self's own context, run for nobody), a message without a
// sender and one from the Psyche's own perch (an echo commune) have nobody
// to tell, nor has one whose sender the send path would refuse.
std::optional<std::string> notice_target(const WrapperState& state, std::string_view message) {
    if (!is_sender_message(message)) return std::nullopt;
    const auto sender = parse_event_from_attr(message);
    if (!sender || *sender == state.psyche_id) {
        state.log("[RETRY] the message has no sender to tell");
        return std::nullopt;
    }
    if (auto ok = check_cli_perch_id("notice target", *sender); !ok) {
        state.log("[RETRY] notice refused: " + ok.error());
        return std::nullopt;
    }
    return sender;
}

void send_notice(const WrapperState& state, const std::string& target, const std::string& notice,
                 std::string_view what) {
    state.log("[RETRY] telling " + target + " that " + std::string(what));
    deliver_from_psyche(state, target, notice);
}

std::size_t messages_behind_head(const Backlog& backlog) {
    std::size_t n = 0;
    for (std::size_t i = 1; i < backlog.queue().size(); ++i) {
        if (!is_pulse_message(backlog.queue()[i].message)) ++n;
    }
    return n;
}

// Every sender waiting behind a head whose own sender was told (or, for a
// pulse, that reached that point) is told once: its message waits behind
// one not answered yet, and its first try comes, at the latest, when the
// head's time is up and every message before it has used all of its own.
void tell_waiting_senders(WrapperState& state) {
    const auto& queue = state.backlog.queue();
    if (queue.empty() || !queue.front().told) return;
    const auto bound = max_head_hold();
    const std::string failure = last_failure(queue.front());
    std::chrono::milliseconds wait = state.backlog.head_hold_left();
    std::size_t ahead = 1;
    for (std::size_t i = 1; i < queue.size(); ++i) {
        const PendingMessage& waiting = queue[i];
        if (is_pulse_message(waiting.message)) continue;
        if (!waiting.told_waiting) {
            if (auto target = notice_target(state, waiting.message)) {
                send_notice(state, *target,
                            waiting_notice(*target, state.psyche_id, waiting.message, ahead,
                                           failure, wait, bound),
                            "its message waits behind one not answered yet");
                state.log("[LINE] bound told to " + *target + ": first try within " +
                          std::to_string(wait.count()) + " ms at " + line_clock_text());
            }
            state.backlog.mark_told_waiting(i);
        }
        const auto used = std::chrono::milliseconds(
            static_cast<std::int64_t>(std::min<std::uint64_t>(waiting.held_ms, bound.count())));
        wait += bound - used;
        ++ahead;
    }
}

// A fresh session when there is none (a cold start that failed, or the
// session of a dropped message given up), with the boot bookkeeping of a
// session the wrapper starts itself. The start keeps a session the host
// opened even when its first request failed.
void open_session_if_none(WrapperState& state) {
    if (!state.session_uuid.empty()) return;
    (void)init_session(state);
    if (!state.session_uuid.empty()) emit_inwrapper_boot(state.self_id, state.session_uuid);
}

// Drops the head, a message or a pulse: its sender (a message's) is told,
// and the session that holds its failed turns is left for a fresh one
// (else the host would send them with the next sender's message, and an
// answer to them would go to that sender). `out_of_time`: it held the head
// for the whole bound.
void drop_head(WrapperState& state, bool out_of_time) {
    const PendingMessage head = state.backlog.head();
    const std::string kind = entry_kind(head.message);
    state.log("[RETRY] " + kind + " dropped after " + std::to_string(head.tries) +
              " tries without an answer" +
              (out_of_time ? ", its " + duration_text(max_head_hold()) + " at the head used up"
                           : std::string()));
    if (auto path = commune_drop_path(head.message)) {
        // Its file was kept by every failed run: it waits for the wrapper's
        // next start (which announces it again) or the next download.
        state.log("[LINE] the dropped commune drop's file stays where it is: path=" + *path);
    }
    if (auto target = notice_target(state, head.message)) {
        send_notice(state, *target,
                    dropped_notice(*target, state.psyche_id, head.message, head.tries,
                                   last_failure(head), out_of_time, max_head_hold()),
                    "its message was dropped");
    }
    state.backlog.pop_head();
    if (!state.session_uuid.empty()) {
        state.log("[RETRY] leaving session " + state.session_uuid + ", which holds the dropped " +
                  kind + ", for a fresh one");
        state.session_uuid.clear();
    }
    // The dropped head has no run left. The fresh session is started by
    // the next head's first try, in that head's hold (the bound told to
    // its sender counts it); with nobody waiting, at once.
    state.head_deadline.reset();
    if (state.backlog.empty()) open_session_if_none(state);
}

// After kMaxRunTries tries, or a try ended at the run limit, the head's
// sender is told once (a pulse has none), and so is every sender waiting
// behind it, a message or a pulse at the head alike.
void tell_line_of_failing_head(WrapperState& state) {
    const PendingMessage& head = state.backlog.head();
    if (!head.told && head.tries > 0 && (head.tries >= kMaxRunTries || head.ran_to_limit)) {
        if (auto target = notice_target(state, head.message)) {
            const std::uint32_t more = kMaxRunsInAll - std::min(head.tries, kMaxRunsInAll);
            send_notice(state, *target,
                        unanswered_notice(*target, state.psyche_id, head.message, head.tries,
                                          last_failure(head), more,
                                          retry_backoff(std::max(head.tries, kMaxRunTries)),
                                          state.backlog.head_hold_left(), max_head_hold()),
                        "its message was not answered yet");
        }
        state.backlog.head_told();
    }
    tell_waiting_senders(state);
}

// Settles a head whose tries or time are used up: dropped once its try
// window is over (its runs ended within max_head_hold()), or (a message)
// after kMaxRunsInAll tries; else the line is told of a failing head.
// True when the head was dropped.
bool settle_head(WrapperState& state) {
    const PendingMessage& head = state.backlog.head();
    const bool pulse = is_pulse_message(head.message);
    if (head.tries > 0 && state.backlog.head_try_left().count() == 0) {
        drop_head(state, true);
        return true;
    }
    if (!pulse && head.tries >= kMaxRunsInAll) {
        drop_head(state, false);
        return true;
    }
    tell_line_of_failing_head(state);
    return false;
}

// While runs are made for the head: none starts after its try window, and
// none lasts past the window's end, but a session start is given
// head_run_floor() at least (run_tool).
class HeadDeadline {
  public:
    explicit HeadDeadline(WrapperState& state) : state_(state) {
        state_.head_deadline = std::chrono::steady_clock::now() + state_.backlog.head_try_left();
    }
    ~HeadDeadline() { state_.head_deadline.reset(); }
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;

  private:
    WrapperState& state_;
};

// A commune drop at the head: its file is read and given to the session
// as a commune (drops.h), which deletes it once a run exited 0. The last
// run's outcome; exit code 0 when no run was made (the file is gone,
// refused or unreadable: nothing to try again, and the log says why).
RunOutcome run_commune_drop(WrapperState& state, std::string_view message) {
    RunOutcome last;
    last.exit_code = 0;
    const auto drop = parse_file_drop_event(message);
    if (!drop) return last;
    DropConsumer consumer = drop_consumer_for(state);
    consumer.commune_run = [&state, &last](const std::string& envelope) {
        last = resume_session_with_exit(state, envelope);
        return last.exit_code;
    };
    (void)process_file_drop(consumer, drop->first, drop->second);
    return last;
}

// One run of the backlog's head. True when the backlog moved on (answered,
// dropped, or a pulse recovered or dropped); false when the head failed
// and waits out its back-off.
bool answer_head(WrapperState& state) {
    if (settle_head(state)) return true;
    const std::string message = state.backlog.head().message;
    const bool pulse = is_pulse_message(message);
    const bool drop = is_commune_drop_message(message);
    const std::uint32_t limit = pulse ? kMaxRunTries : kMaxRunsInAll;
    // Counted before the run (and before a fresh start it may need): a
    // wrapper killed before the answer is routed leaves the try counted.
    std::uint32_t tries = state.backlog.count_try();
    if (tries == 1) {
        const auto sender = parse_event_from_attr(message);
        state.log("[LINE] first try of " +
                  (pulse  ? std::string("a pulse")
                   : drop ? std::string("a commune drop")
                          : "the message from " + sender.value_or(std::string("(no sender)"))) +
                  " at " + line_clock_text());
    }
    RunOutcome outcome;
    {
        HeadDeadline deadline(state);
        open_session_if_none(state);
        if (state.session_uuid.empty()) {
            outcome.failure = "no session could be started";
        } else if (drop) {
            outcome = run_commune_drop(state, message);
        } else {
            outcome = resume_session_with_exit(state, message);
        }
        if (outcome.exit_code == 0) {
            test_pause(state, PAUSE_AFTER_ANSWER_TEST_ENV, "after answer");
            // A commune's reply goes nowhere.
            if (outcome.reply && !drop) route_markers(state, message, *outcome.reply);
            state.backlog.pop_head();
            return true;
        }
        if (drop && outcome.unknown_session) {
            // Its next try starts a fresh session (in its hold).
            state.log("[RETRY] the host does not know session " + state.session_uuid +
                      "; the commune drop's next try starts a fresh one");
            state.session_uuid.clear();
        }
        const bool exhausted = pulse && tries >= kMaxRunTries;
        if (exhausted) {
            // Before the recovery and the drop: whoever waits behind the
            // pulse is told, as behind a failing message.
            state.backlog.head_failed(outcome.failure, outcome.timed_out);
            tell_line_of_failing_head(state);
        }
        if ((outcome.unknown_session && !drop) || exhausted) {
            state.log(outcome.unknown_session
                          ? "[RETRY] the host does not know session " + state.session_uuid +
                                "; starting a fresh one"
                          : "[RETRY] the pulse failed " + std::to_string(tries) +
                                " times; starting a fresh session");
            if (handle_pulse_trigger_recovery(state, message,
                                              [&] { tries = state.backlog.count_try(); })) {
                state.backlog.pop_head();
                return true;
            }
        }
        if (exhausted) {
            drop_head(state, false);
            return true;
        }
    }
    state.backlog.head_failed(outcome.failure, outcome.timed_out);
    const bool out_of_time = state.backlog.head_try_left().count() == 0;
    std::string next;
    if (out_of_time) {
        next = "its time at the head is up";
    } else if (tries >= limit) {
        next = "no try left";
    } else {
        next = "next try in " + duration_text(state.backlog.head_due_in());
    }
    state.log("[RETRY] " + entry_kind(message) + " failed (try " +
              std::to_string(tries) + "/" + std::to_string(limit) + ": " + outcome.failure +
              "); " + next + ", " + std::to_string(messages_behind_head(state.backlog)) +
              " message(s) waiting behind it");
    return settle_head(state);
}

}  // namespace

void answer_due_messages(WrapperState& state) {
    // A head whose try window ends within an inner poll's shortest wait is
    // waited for here and dropped then, not a poll late (the bound told to
    // the senders behind it counts on that).
    static constexpr std::chrono::milliseconds kPollStep{1000};
    auto window_ends_soon = [&state] {
        return !state.backlog.empty() && state.backlog.head().tries > 0 &&
               state.backlog.head_try_left() < kPollStep;
    };
    if (!state.backlog.empty() && !state.backlog.head_due() && window_ends_soon()) {
        std::this_thread::sleep_for(state.backlog.head_due_in());
    }
    while (state.backlog.head_due()) {
        if (answer_head(state)) continue;
        if (!window_ends_soon()) break;
        std::this_thread::sleep_for(state.backlog.head_due_in());
    }
}

namespace {

constexpr std::string_view kLineBlockOpen = "[MESSAGES_IN_LINE]";
constexpr std::string_view kLineBlockClose = "[/MESSAGES_IN_LINE]";

// The sender a REPLY of the final session names ("@bob: text"), and the
// text it sends; none when it names nobody.
std::optional<std::pair<std::string, std::string>> addressed_reply(std::string_view content) {
    std::string_view rest = text::trim(content);
    if (!rest.starts_with('@')) return std::nullopt;
    rest.remove_prefix(1);
    std::size_t end = 0;
    while (end < rest.size() && rest[end] != ':' &&
           !std::isspace(static_cast<unsigned char>(rest[end]))) {
        ++end;
    }
    if (end == 0) return std::nullopt;
    std::string to(rest.substr(0, end));
    rest.remove_prefix(end);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return std::make_pair(std::move(to), std::string(text::trim(rest)));
}

}  // namespace

std::string line_for_final_session(const WrapperState& state) {
    std::string listed;
    for (const PendingMessage& m : state.backlog.queue()) {
        if (!is_sender_message(m.message)) continue;
        listed += std::string(text::trim(m.message)) + "\n";
    }
    if (listed.empty()) return {};
    return "\n" + std::string(kLineBlockOpen) +
           "\nThese messages reached you and have no answer yet, oldest first. This is your last "
           "run before the signoff: to answer one now, write [[REPLY]]@SENDER: your "
           "answer[[/REPLY]], with the sender's id from its envelope. A sender you do not answer "
           "is told that its message waits for your next start.\n" +
           listed + std::string(kLineBlockClose) + "\n";
}

void answer_line_in_final_reply(WrapperState& state, std::string_view reply) {
    for (const Marker& marker : parse_markers(reply)) {
        if (marker.type != "REPLY") continue;
        const auto addressed = addressed_reply(marker.content);
        const auto& queue = state.backlog.queue();
        std::optional<std::size_t> at;
        if (addressed) {
            for (std::size_t i = 0; i < queue.size() && !at; ++i) {
                if (is_sender_message(queue[i].message) &&
                    parse_event_from_attr(queue[i].message) == addressed->first) {
                    at = i;
                }
            }
        }
        if (!at) {
            state.log("[MARKER] final REPLY names no sender whose message is in line; not sent (" +
                      std::to_string(marker.content.size()) + " chars)");
            continue;
        }
        if (auto ok = check_cli_perch_id("REPLY target", addressed->first); !ok) {
            state.log("[MARKER] REPLY refused: " + ok.error());
            continue;
        }
        state.log("[MARKER] final REPLY to " + addressed->first + ": " +
                  std::to_string(addressed->second.size()) + " chars; its message is answered");
        deliver_from_psyche(state, addressed->first, addressed->second);
        state.backlog.remove_at(*at);
    }
}

void tell_line_of_next_start(WrapperState& state) {
    const auto& queue = state.backlog.queue();
    for (std::size_t i = 0; i < queue.size(); ++i) {
        const PendingMessage& m = queue[i];
        if (is_pulse_message(m.message) || m.told_next_start) continue;
        if (auto path = commune_drop_path(m.message)) {
            state.log("[LINE] a commune drop in line waits for the agent's next start: path=" +
                      *path);
        }
        if (auto target = notice_target(state, m.message)) {
            send_notice(state, *target,
                        next_start_notice(*target, state.psyche_id, m.message, state.self_id),
                        "its message waits for the agent's next start");
        }
        state.backlog.mark_told_next_start(i);
    }
}

void take_ordinary_message(WrapperState& state, std::string_view message) {
    if (is_pulse_message(message) && !state.backlog.empty()) {
        const std::size_t waiting = messages_behind_head(state.backlog) +
                                    (is_pulse_message(state.backlog.head().message) ? 0 : 1);
        state.log(waiting > 0 ? "PULSE skipped: " + std::to_string(waiting) +
                                    " message(s) wait for an answer"
                              : std::string("PULSE skipped: an earlier pulse waits for its retry"));
        return;
    }
    state.backlog.push(std::string(message));
    clear_handed_over(state.psyche_id);
    answer_due_messages(state);
    // One who joins while the head still fails is told as well.
    if (!state.backlog.empty()) tell_waiting_senders(state);
}

void take_commune_drop(WrapperState& state, const std::string& path) {
    std::size_t ahead = 0;
    const auto& queue = state.backlog.queue();
    for (std::size_t i = 0; i < queue.size(); ++i) {
        if (!is_pulse_message(queue[i].message) || (i == 0 && queue[i].tries > 0)) ++ahead;
    }
    if (ahead > 0) {
        state.log("[LINE] a commune drop waits in line behind " + std::to_string(ahead) +
                  (ahead == 1 ? " entry" : " entries") + ": path=" + path);
    }
    state.backlog.push(compose_file_drop_event("commune", path, state.self_id));
    clear_handed_over(state.psyche_id);
    answer_due_messages(state);
    if (!state.backlog.empty()) tell_waiting_senders(state);
}

}  // namespace rook::wrapper
