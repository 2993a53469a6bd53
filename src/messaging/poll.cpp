#include "messaging/poll.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <deque>
#include <map>
#include <set>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/handoff.h"
#include "common/records/period.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/transport/frame.h"
#include "common/transport/listener.h"
#include "hooks/shown_cut.h"
#include "messaging/event_chunks.h"
#include "messaging/file_drop.h"
#include "messaging/handed_over.h"
#include "messaging/line_printer.h"
#include "messaging/setup.h"
#include "reminders/pulse.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

void request_stop(int) {
    g_stop_requested = 1;
}

// A stop signal ends the loop so that the listener shuts down properly
// (registration removed, queued frames kept). A closed reader gives write
// errors instead of killing the process.
void install_signal_handlers() {
    struct sigaction sa {};
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a wait ends at once
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

// How often a streaming listener outside the wrapper looks for a newer
// executable.
constexpr std::chrono::seconds kHandoffCheckEvery{60};
// The shortest single wait, so that --timeout 0 does not spin.
constexpr uint64_t kMinWaitMs = 10;

enum class Outcome { Continue, Done, ReaderGone };

// The poll is the psyche wrapper's inner poll.
bool under_wrapper() {
    const char* under = std::getenv(std::string(UNDER_WRAPPER_ENV).c_str());
    return under != nullptr && std::string_view(under) == "1";
}

// A streaming listener takes up to this many waiting rows per read of its
// spool, and reads no more while this many are still being printed.
constexpr std::size_t kStreamBatch = 256;
constexpr std::size_t kMaxPrinting = 1024;
// Due reminders fired per turn of the loop.
constexpr std::size_t kFireBatch = 512;
// How long keeping a frame waits for a drain lock that a hook holds.
constexpr std::chrono::milliseconds kKeepLockWait{200};
// How soon a drain that found the lock busy, or a full batch, tries again.
constexpr std::chrono::milliseconds kDrainRetry{20};
// Marks that failed (a full disk) are tried again after this pause, which
// doubles up to the longest one.
constexpr std::chrono::milliseconds kFirstMarkRetry{100};
constexpr std::chrono::milliseconds kLongestMarkRetry{5000};
// The spool is read at least this often even when the flag never changes.
constexpr std::chrono::seconds kSafetyDrainEvery{30};
// File times are coarse: a flag written within this span of our last look
// may hide a later insert behind the same time.
constexpr std::chrono::seconds kFlagSettle{1};
// How often a busy listener looks at the perch's files (the spool's flag,
// the shown-cut list, the ready file). A message spooled meanwhile waits no
// longer than it would for a quiet listener's next wait to end.
constexpr std::chrono::milliseconds kLookEvery{20};

// The listener's loop. Every message it prints is a row of its spool: a
// pushed frame is stored (on the connection kept for the whole run) before
// its sender is answered, and marked delivered after its lines are printed.
// The perch's drain lock is held from the first stored or read row until
// every row taken is printed and marked, so no hook takes the same rows;
// it is let go whenever nothing is in hand.
class PollLoop : public FrameStore {
  public:
    // `watch_ready`: the perch's ready file existed before the listener
    // registered (or the poll serves a Psyche), so its removal (which may
    // come as soon as the address is published) ends the loop.
    PollLoop(const cli::Poll& args, Listener& listener, KeptSpool& spool, DrainLock& lock,
             LinePrinter& printer, bool watch_ready)
        : args_(args),
          listener_(listener),
          spool_(spool),
          lock_(lock),
          printer_(printer),
          rookery_(rookery_dir()) {
        ready_path_ = ready_file(args.id);
        flag_path_ = rookery_ / args.id / ".has-messages";
        shown_cut_path_ = rookery_ / args.id / SHOWN_CUT_FILE;
        watch_ready_ = watch_ready;
        quiet_since_ = platform::Clock::now();
        next_safety_drain_ = quiet_since_ + kSafetyDrainEvery;
        if (args_.live) {
            pulse_path_ = pulse_file(args_.id);
            reload_pulses(true);
        }
        next_handoff_check_ = platform::Clock::now();
        hand_over_ = args_.psyche && under_wrapper();
    }

    // Runs until an end condition; returns the exit code.
    int run();
    // After run: closes the listener; frames still arriving are stored and
    // answered but not printed.
    void closing_down_listener(Listener& listener) {
        closing_ = true;
        listener.shutdown(this);
    }
    // Then: waits for the printer, marks what it printed, flags what is left
    // waiting and lets the lock go. False when the printer is stuck in a
    // write.
    bool close_down();

    std::optional<int64_t> keep(std::string_view text) override;
    void settle(int64_t handle, bool deliver) override;

    // Set when the loop ended to hand the perch to a newer executable.
    std::optional<fs::path> handoff_to;

  private:
    // A spool error that no retry mends (damaged files) ends the loop.
    void note_damage(const std::string& error) {
        if (!damage_ && is_spool_damage(error)) damage_ = error;
    }
    std::optional<std::string> damage_;

    bool take_lock(std::chrono::milliseconds wait);
    bool on_current_spool();
    void release_lock_when_idle();
    Outcome collect_printed();
    void mark_printed(std::vector<int64_t> ids, std::vector<int64_t> listed);
    void note_flag();
    void drain_spool();
    void pump();
    bool idle() const;
    bool in_hand(int64_t id) const;
    void reload_pulses(bool force);
    bool ready_removed() const;
    bool pulse_interval_over() const;
    platform::Clock::time_point wait_deadline() const;
    std::optional<fs::path> due_handoff();

    const cli::Poll& args_;
    Listener& listener_;
    KeptSpool& spool_;
    DrainLock& lock_;
    LinePrinter& printer_;
    fs::path rookery_;
    fs::path ready_path_;
    fs::path flag_path_;
    fs::path shown_cut_path_;
    bool watch_ready_ = false;
    platform::Clock::time_point quiet_since_;
    fs::path pulse_path_;
    std::vector<new_alarm::PulseEntry> pulses_;
    std::optional<fs::file_time_type> pulse_mtime_;
    std::set<std::string> emitted_drops_;
    platform::Clock::time_point next_handoff_check_;

    // Frames stored and answered whose sender's verdict is still due.
    std::map<int64_t, DeliveredMessage> awaiting_;
    // Rows taken, in order, not yet given to the printer.
    std::deque<SpoolRow> ready_;
    // Rows given to the printer and not yet reported printed.
    std::set<int64_t> printing_;
    // Frames stored by this run and not yet printed and marked (in any of
    // the three above); a read of the spool passes over them.
    std::set<int64_t> own_frames_;
    // Rows in hand that the perch's shown-cut file lists: once printed and
    // marked they are struck out of it.
    std::set<int64_t> listed_in_hand_;
    // Rows printed whose marks could not be written yet (a full disk): never
    // printed again by this run, and marked as soon as the disk allows; the
    // drain lock stays held meanwhile, so no hook shows them either.
    std::set<int64_t> unmarked_;
    std::set<int64_t> unmarked_listed_;
    std::chrono::milliseconds mark_retry_{kFirstMarkRetry};
    platform::Clock::time_point next_mark_try_{};
    int64_t cursor_ = 0;  // the highest row id the spool reads have taken
    bool drain_wanted_ = true;
    bool flag_seen_ = false;
    std::optional<fs::file_time_type> flag_stamp_;
    std::optional<fs::file_time_type> shown_cut_stamp_;
    platform::Clock::time_point next_safety_drain_;
    platform::Clock::time_point next_look_{};
    bool look_owed_ = false;  // the last turn skipped its look
    bool closing_ = false;
    bool left_waiting_ = false;  // rows kept but not printed at the end
    bool delivered_ = false;     // --once: the one delivery is printed
    // Under the psyche wrapper: every message printed is kept in the
    // perch's hand-over file before its row is marked delivered; the text
    // printed for each row in the printer's hands.
    bool hand_over_ = false;
    std::map<int64_t, std::string> printed_text_;
};

bool PollLoop::take_lock(std::chrono::milliseconds wait) {
    if (lock_.held()) {
        return true;
    }
    if (!(wait.count() > 0 ? lock_.take_within(wait) : lock_.try_take())) {
        return false;
    }
    // Nothing was in hand while the lock was free: read from the start.
    cursor_ = 0;
    return true;
}

// Whether the listener works on the perch's spool file as it is now. When
// `doctor --fix` has set the file aside and a fresh one took its name, the
// listener moves to the fresh one as soon as it has nothing in hand (the
// rows in hand are finished on the file they came from); until then it
// keeps no frame (its sender queues the message in the fresh spool itself)
// and reads no rows. Costs one stat of the spool's path.
bool PollLoop::on_current_spool() {
    if (!spool_.replaced()) {
        return true;
    }
    if (!idle()) {
        return false;
    }
    if (auto reopened = spool_.reopen(); !reopened) {
        note_damage(reopened.error());
        warn_once("poll-reopen",
                  "could not open the spool of '" + args_.id +
                      "' that took the place of the one set aside: " + reopened.error());
        return false;
    }
    // A fresh file: every row it holds is new to this run.
    cursor_ = 0;
    drain_wanted_ = true;
    return true;
}

bool PollLoop::in_hand(int64_t id) const {
    return own_frames_.count(id) != 0 || printing_.count(id) != 0 ||
           listed_in_hand_.count(id) != 0 || unmarked_.count(id) != 0;
}

bool PollLoop::idle() const {
    return awaiting_.empty() && ready_.empty() && printing_.empty() && unmarked_.empty();
}

void PollLoop::release_lock_when_idle() {
    if (idle() && lock_.held()) {
        lock_.release();
    }
}

std::optional<int64_t> PollLoop::keep(std::string_view text) {
    if (!take_lock(kKeepLockWait)) {
        return std::nullopt;  // the sender keeps the message in the spool
    }
    if (!on_current_spool()) {
        release_lock_when_idle();
        return std::nullopt;
    }
    DeliveredMessage msg = split_frame_text(text);
    auto id = spool_.insert(msg.from, msg.body);
    if (!id) {
        note_damage(id.error());
        warn_once("poll-keep", "could not keep a message for '" + args_.id +
                                   "' in its spool (its sender keeps it): " + id.error());
        release_lock_when_idle();
        return std::nullopt;
    }
    awaiting_.emplace(id.value(), std::move(msg));
    own_frames_.insert(id.value());
    return id.value();
}

void PollLoop::settle(int64_t handle, bool deliver) {
    auto it = awaiting_.find(handle);
    if (it == awaiting_.end()) {
        return;
    }
    DeliveredMessage msg = std::move(it->second);
    awaiting_.erase(it);
    if (!deliver) {
        own_frames_.erase(handle);
        // Withdrawn: its sender has spooled the message itself.
        if (auto r = spool_.remove(handle); !r) {
            warn("a withdrawn message for '" + args_.id + "' could not be dropped: " + r.error());
        }
    } else if (closing_) {
        left_waiting_ = true;
    } else {
        ready_.push_back(SpoolRow{handle, std::move(msg.from), std::move(msg.body), 0});
    }
    release_lock_when_idle();
}

Outcome PollLoop::collect_printed() {
    bool failed = false;
    auto done = printer_.take_done(failed);
    std::vector<int64_t> ids;
    std::vector<int64_t> listed;  // of them, those the shown-cut file lists
    bool shown = false;
    for (const auto& d : done) {
        if (auto text = printed_text_.find(d.row); text != printed_text_.end()) {
            if (auto kept = record_handed_over(args_.id, text->second); !kept) {
                warn("a message printed for '" + args_.id +
                     "' could not be kept for the wrapper: " + kept.error());
            }
            printed_text_.erase(text);
        }
        ids.push_back(d.row);
        printing_.erase(d.row);
        own_frames_.erase(d.row);
        if (listed_in_hand_.erase(d.row) != 0) {
            listed.push_back(d.row);
        }
        shown = shown || d.shown;
    }
    mark_printed(std::move(ids), std::move(listed));
    if (shown) {
        quiet_since_ = platform::Clock::now();
        if (args_.once) {
            delivered_ = true;
        }
    }
    if (failed) {
        return Outcome::ReaderGone;
    }
    release_lock_when_idle();
    return delivered_ ? Outcome::Done : Outcome::Continue;
}

// Marks the printed rows `ids` (and any whose marks failed before) in one
// transaction. When that fails they are remembered, never printed again by
// this run, and tried again after a growing pause.
void PollLoop::mark_printed(std::vector<int64_t> ids, std::vector<int64_t> listed) {
    const bool retry_due = !unmarked_.empty() && platform::Clock::now() >= next_mark_try_;
    if (ids.empty() && !retry_due) {
        return;
    }
    if (!unmarked_.empty()) {
        if (!retry_due) {
            unmarked_.insert(ids.begin(), ids.end());
            unmarked_listed_.insert(listed.begin(), listed.end());
            return;
        }
        ids.insert(ids.end(), unmarked_.begin(), unmarked_.end());
        listed.insert(listed.end(), unmarked_listed_.begin(), unmarked_listed_.end());
    }
    if (auto m = spool_.mark(ids); !m) {
        note_damage(m.error());
        warn_once("poll-mark", "could not mark printed messages of '" + args_.id +
                                   "' delivered (trying again; they are not printed again): " +
                                   m.error());
        unmarked_.insert(ids.begin(), ids.end());
        unmarked_listed_.insert(listed.begin(), listed.end());
        next_mark_try_ = platform::Clock::now() + mark_retry_;
        mark_retry_ = std::min(mark_retry_ * 2, kLongestMarkRetry);
        return;
    }
    unmarked_.clear();
    unmarked_listed_.clear();
    mark_retry_ = kFirstMarkRetry;
    if (!listed.empty()) {
        // Delivered whole: the hooks need not pass over them any more. The
        // drain lock is still held (they were in hand).
        forget_shown_cut(rookery_ / args_.id, listed, ids);
    }
}

// Every insert writes `.has-messages` after its row is committed, so a
// flag whose time has not changed since our last read of the spool means
// nothing was spooled since. The flag is never removed here: the hooks
// rely on it.
void PollLoop::note_flag() {
    std::error_code ec;
    auto stamp = fs::last_write_time(flag_path_, ec);
    std::optional<fs::file_time_type> now_stamp;
    if (!ec) {
        now_stamp = stamp;
    }
    if (!flag_seen_ || now_stamp != flag_stamp_) {
        drain_wanted_ = true;
    }
    if (now_stamp && fs::file_time_type::clock::now() - *now_stamp < kFlagSettle) {
        drain_wanted_ = true;
    }
    // A hook that shows a message cut lists it without setting the flag.
    auto listed_stamp = fs::last_write_time(shown_cut_path_, ec);
    std::optional<fs::file_time_type> now_listed;
    if (!ec) {
        now_listed = listed_stamp;
    }
    if (now_listed != shown_cut_stamp_) {
        drain_wanted_ = true;
    }
    if (now_listed && fs::file_time_type::clock::now() - *now_listed < kFlagSettle) {
        drain_wanted_ = true;
    }
    if (platform::Clock::now() >= next_safety_drain_) {
        drain_wanted_ = true;
    }
}

void PollLoop::drain_spool() {
    if (!drain_wanted_ || printing_.size() >= kMaxPrinting) {
        return;
    }
    if (args_.once && (delivered_ || !ready_.empty() || !printing_.empty())) {
        return;
    }
    if (!take_lock(std::chrono::milliseconds(0))) {
        return;  // a hook is handing rows over; try again shortly
    }
    if (!on_current_spool()) {
        release_lock_when_idle();
        return;  // tried again shortly
    }
    // The flag is read before the rows, so an insert committed after this
    // read changes it again.
    std::error_code ec;
    auto stamp = fs::last_write_time(flag_path_, ec);
    flag_seen_ = true;
    flag_stamp_ = ec ? std::nullopt : std::optional<fs::file_time_type>(stamp);
    auto listed_stamp = fs::last_write_time(shown_cut_path_, ec);
    shown_cut_stamp_ = ec ? std::nullopt : std::optional<fs::file_time_type>(listed_stamp);
    next_safety_drain_ = platform::Clock::now() + kSafetyDrainEvery;
    const std::size_t limit = args_.once ? 1 : kStreamBatch;
    auto rows = spool_.waiting_after(cursor_, limit);
    // Besides, the rows the hooks showed cut (deferred ones too, wherever
    // the cursor is): their whole text comes from here.
    const auto listed = read_shown_cut(rookery_ / args_.id);
    std::vector<int64_t> wanted;
    for (int64_t id : listed) {
        if (!in_hand(id)) {
            wanted.push_back(id);
        }
    }
    auto listed_rows = spool_.waiting_listed(wanted);
    if (!rows || !listed_rows) {
        const std::string& why = rows ? listed_rows.error() : rows.error();
        note_damage(why);
        warn_once("poll-spool", "could not read the spool of '" + args_.id + "': " + why);
        drain_wanted_ = false;
        release_lock_when_idle();
        return;
    }
    drain_wanted_ = rows.value().size() == limit;
    // One list in id order, each row once, at most `limit` rows. The rows
    // read after the cursor that are taken are a prefix of them, so the
    // cursor never passes a row left behind.
    const auto& after = rows.value();
    auto& extra = listed_rows.value();
    std::vector<std::pair<SpoolRow, bool>> taken;  // row, read after the cursor
    std::size_t i = 0;
    std::size_t j = 0;
    while ((i < after.size() || j < extra.size()) && taken.size() < limit) {
        if (j == extra.size() || (i < after.size() && after[i].id <= extra[j].id)) {
            if (j < extra.size() && extra[j].id == after[i].id) {
                ++j;
            }
            taken.emplace_back(after[i++], true);
        } else {
            taken.emplace_back(std::move(extra[j++]), false);
        }
    }
    if (i < after.size() || j < extra.size()) {
        drain_wanted_ = true;  // the rest on the next read
    }
    const std::set<int64_t> listed_set(listed.begin(), listed.end());
    for (auto& [row, past_cursor] : taken) {
        if (past_cursor) {
            cursor_ = std::max(cursor_, row.id);
        }
        if (in_hand(row.id)) {
            continue;
        }
        if (listed_set.count(row.id) != 0) {
            listed_in_hand_.insert(row.id);
        }
        ready_.push_back(std::move(row));
    }
    release_lock_when_idle();
}

void PollLoop::pump() {
    std::vector<LinePrinter::Item> items;
    while (!ready_.empty()) {
        if (args_.once && (delivered_ || !printing_.empty() || !items.empty())) {
            break;
        }
        SpoolRow row = std::move(ready_.front());
        ready_.pop_front();
        // A row is read like a frame: its rendered text is split at the
        // first line feed after the reply prefix.
        DeliveredMessage msg = split_spool_text(render_spool_row(row.from_id, row.body));
        printing_.insert(row.id);
        auto lines = event_lines_for(args_.id, msg.from, msg.body, args_.psyche);
        if (hand_over_ && !lines.empty()) {
            std::string& text = printed_text_[row.id];
            for (const auto& line : lines) text += line + "\n";
        }
        items.push_back(LinePrinter::Item{row.id, std::move(lines)});
    }
    printer_.submit(std::move(items));
}

void PollLoop::reload_pulses(bool force) {
    std::error_code ec;
    std::optional<fs::file_time_type> now_mtime;
    if (fs::exists(pulse_path_, ec)) {
        auto t = fs::last_write_time(pulse_path_, ec);
        if (!ec) {
            now_mtime = t;
        }
    }
    if (!force && now_mtime == pulse_mtime_) {
        return;
    }
    // This listener writes the file back as it fires: an unreadable one is
    // kept aside first, or, when it cannot be moved, left alone.
    auto loaded = new_alarm::load_for_update(pulse_path_);
    pulses_ = loaded ? std::move(loaded->first) : std::vector<new_alarm::PulseEntry>{};
    pulse_mtime_ = loaded ? loaded->second : now_mtime;
}

bool PollLoop::ready_removed() const {
    std::error_code ec;
    return watch_ready_ && !fs::exists(ready_path_, ec);
}

bool PollLoop::pulse_interval_over() const {
    if (!args_.pulse_interval) {
        return false;
    }
    auto quiet = platform::Clock::now() - quiet_since_;
    return quiet >= std::chrono::seconds(static_cast<int64_t>(*args_.pulse_interval));
}

platform::Clock::time_point PollLoop::wait_deadline() const {
    std::optional<int64_t> next;
    if (args_.live) {
        next = new_alarm::next_pulse_epoch(pulses_);
    }
    uint64_t base = std::max<uint64_t>(args_.timeout, kMinWaitMs);
    auto deadline = compute_loop_deadline(base, next);
    if (args_.pulse_interval) {
        auto pulse_end =
            quiet_since_ + std::chrono::seconds(static_cast<int64_t>(*args_.pulse_interval));
        deadline = std::min(deadline, pulse_end);
    }
    if (drain_wanted_) {
        deadline = std::min(deadline, platform::Clock::now() + kDrainRetry);
    }
    if (!unmarked_.empty()) {
        deadline = std::min(deadline, next_mark_try_);
    }
    if (look_owed_) {
        deadline = std::min(deadline, next_look_);
    }
    if (auto tidy = spool_.wal_due()) {
        deadline = std::min(deadline, *tidy);
    }
    return deadline;
}

std::optional<fs::path> PollLoop::due_handoff() {
    if (args_.once || args_.pulse_interval || is_handoff_child()) {
        return std::nullopt;
    }
    if (under_wrapper()) {
        return std::nullopt;
    }
    auto now = platform::Clock::now();
    if (now < next_handoff_check_) {
        return std::nullopt;
    }
    next_handoff_check_ = now + kHandoffCheckEvery;
    return handoff_available();
}

int PollLoop::run() {
    for (;;) {
        if (g_stop_requested) {
            return 0;
        }
        Outcome printed = collect_printed();
        if (printed == Outcome::Done) {
            return 0;
        }
        if (printed == Outcome::ReaderGone) {
            return 1;
        }
        // The perch's files are looked at once per kLookEvery however many
        // frames come in between; a quiet listener looks after every wait.
        const auto now = platform::Clock::now();
        const bool look = now >= next_look_;
        look_owed_ = !look;
        if (look) {
            next_look_ = now + kLookEvery;
            note_flag();
            // A second `poll` of the perch that ended took the note and row
            // with it: senders find this one again.
            listener_.keep_published();
        }
        drain_spool();
        if (damage_) {
            // Nothing can be kept or handed over: say so and stop, rather
            // than listen on for messages that cannot be stored.
            std::fprintf(stderr, "poll: the spool of '%s' cannot be used: %s\n",
                         args_.id.c_str(), damage_->c_str());
            return 1;
        }
        pump();
        if (args_.live) {
            reload_pulses(false);
            // Fires under the pulses directory lock, so a reminder that
            // new-alarm adds meanwhile is never overwritten.
            if (new_alarm::drain_due_locked(pulses_, pulse_mtime_, args_.id, pulse_path_,
                                            kFireBatch)) {
                // Printed at once by the next turn, which comes soon. With
                // more due, the turns between batches still answer senders
                // and signals.
                drain_wanted_ = true;
            }
            std::error_code ec;
            announce_drop_files(args_.id, fs::current_path(ec), emitted_drops_);
        }
        if (look && ready_removed()) {
            return 0;
        }
        if (pulse_interval_over() && idle()) {
            // Nothing is being printed, so this thread may write.
            std::fwrite(PULSE_TRIGGER.data(), 1, PULSE_TRIGGER.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            return 0;
        }
        if (auto target = due_handoff()) {
            handoff_to = std::move(target);
            return 0;
        }
        // Between answers, never while a sender waits for one.
        spool_.empty_wal_when_due(platform::Clock::now());
        listener_.serve(wait_deadline(), *this, printer_.wake_fd());
    }
}

bool PollLoop::close_down() {
    closing_ = true;
    // Rows taken but not given to the printer stay waiting.
    if (!ready_.empty()) {
        left_waiting_ = true;
        ready_.clear();
    }
    const bool finished = printer_.finish(std::chrono::seconds(2));
    (void)collect_printed();
    if (!unmarked_.empty()) {
        // A last try; rows still unmarked wait for the next drainer, which
        // prints them once more.
        next_mark_try_ = platform::Clock::now();
        mark_printed({}, {});
        if (!unmarked_.empty()) {
            warn(std::to_string(unmarked_.size()) + " printed message(s) of '" + args_.id +
                 "' could not be marked delivered before this listener stopped; the next "
                 "drain prints them again");
        }
        unmarked_.clear();
        unmarked_listed_.clear();
    }
    if (!printing_.empty()) {
        left_waiting_ = true;  // dropped by the printer, or stuck in a write
        printing_.clear();
    }
    if (!awaiting_.empty()) {
        left_waiting_ = true;
        awaiting_.clear();
    }
    own_frames_.clear();
    listed_in_hand_.clear();
    if (left_waiting_) {
        // Whoever drains next (a poll or the hooks) finds them.
        touch_has_messages(args_.id);
    }
    if (lock_.held()) {
        lock_.release();
    }
    return finished;
}

// Under the psyche wrapper a pending handoff is the wrapper's to perform.
bool defer_handoff_to_wrapper(const std::string& id) {
    if (!under_wrapper()) {
        return false;
    }
    // The wrapper holds a failed handoff back and wants its messages served.
    if (std::getenv(std::string(HANDOFF_HELD_ENV).c_str()) != nullptr) {
        return false;
    }
    if (!handoff_available()) {
        return false;
    }
    std::fprintf(stderr, "HANDOFF_DEFER:%s\n", id.c_str());
    return true;
}

PerchState state_for(const cli::Poll& args) {
    if (args.psyche) {
        return PerchState::Psyche;
    }
    return args.live ? PerchState::Live : PerchState::Listener;
}

}  // namespace

std::vector<std::string> argv_rewrite(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> out{"poll", std::string(id), "listen"};
    if (psyche) {
        out.emplace_back("--psyche");
    } else if (live) {
        out.emplace_back("--live");
    }
    return out;
}

platform::Clock::time_point compute_loop_deadline(uint64_t base_ms,
                                                  std::optional<int64_t> next_reminder) {
    auto now = platform::Clock::now();
    auto capped_base = std::min<uint64_t>(base_ms, uint64_t{1} << 40);
    auto base = now + std::chrono::milliseconds(static_cast<int64_t>(capped_base));
    if (!next_reminder) {
        return base;
    }
    int64_t secs = *next_reminder - now_secs();
    if (secs < 0) {
        secs = 0;
    }
    secs = std::min<int64_t>(secs, int64_t{1} << 30);
    auto reminder = now + std::chrono::seconds(secs);
    return reminder < base ? reminder : base;
}

bool is_handoff_child() {
    return std::getenv(std::string(HANDOFF_CHILD_ENV).c_str()) != nullptr;
}

int run_poll(const cli::Poll& args) {
    if (auto ok = check_spool_perch_id(args.id); !ok) {
        std::fprintf(stderr, "poll: %s\n", ok.error().c_str());
        return 1;
    }
    if (auto bounded = check_period("--pulse-interval", args.pulse_interval, 0); !bounded) {
        std::fprintf(stderr, "poll: %s\n", bounded.error().c_str());
        return 1;
    }
    if (defer_handoff_to_wrapper(args.id)) {
        return HANDOFF_DEFER_EXIT_CODE;
    }
    install_signal_handlers();
    if (args.setup) {
        PerchSetup setup{args.id, args.mode, state_for(args), static_cast<uint32_t>(::getpid()),
                         args.session_id};
        if (auto s = setup_perch(setup); !s) {
            std::fprintf(stderr, "poll: could not set up perch '%s': %s\n", args.id.c_str(),
                         s.error().c_str());
            return 1;
        }
    }
    if (!args.setup && !perch_info_exists(args.id)) {
        // A mistyped id, or another home tree than the one meant: said at
        // once, and the listener goes on (a sender may still use the name).
        warn(perch_not_set_up_text(args.id) + ": this listener prints what is sent to '" +
             args.id + "', but `" + rook_command("list") +
             "` does not show the perch and no session owns it; set it up with " +
             "`" + rook_command("setup " + args.id) + "`, or listen with `" +
             rook_command("poll " + args.id + " --setup") + "`");
    }
    uint64_t accept_ms = std::clamp<uint64_t>(args.timeout, kMinWaitMs, 0xFFFFFFFFu);
    auto spool = KeptSpool::open(args.id, rookery_dir());
    if (!spool) {
        std::fprintf(stderr, "poll: cannot open the spool of '%s': %s\n", args.id.c_str(),
                     spool.error().c_str());
        return 1;
    }
    auto lock = DrainLock::open(args.id, rookery_dir());
    if (!lock) {
        std::fprintf(stderr, "poll: cannot open the drain lock of '%s': %s\n", args.id.c_str(),
                     lock.error().c_str());
        return 1;
    }
    // A Psyche's poll is started by its wrapper just after the wrapper saw
    // the ready file, so one that is already gone was removed in between:
    // the loop ends at once instead of running its whole period.
    std::error_code ready_ec;
    const bool watch_ready = args.psyche || fs::exists(ready_file(args.id), ready_ec);
    auto listener =
        Listener::bind(args.id, std::chrono::milliseconds(static_cast<int64_t>(accept_ms)));
    if (!listener) {
        std::fprintf(stderr, "poll: %s\n", listener.error().c_str());
        return 1;
    }
    // Without the note senders find this listener through the registry.
    (void)listener.value().publish_note();
    LinePrinter printer(stdout);
    PollLoop loop(args, listener.value(), spool.value(), lock.value(), printer, watch_ready);
    int code = loop.run();
    // Frames still arriving are stored and answered but not printed; what
    // is left unprinted waits in the spool for the next drainer.
    listener.value().set_detached(loop.handoff_to.has_value());
    loop.closing_down_listener(listener.value());
    if (!loop.close_down()) {
        // The reader stopped reading in the middle of a line: nothing more
        // can be written, and exiting normally would wait on that write.
        std::_Exit(code);
    }
    if (!loop.handoff_to) {
        return code;
    }
    // Hand the perch to the newer executable: this listener is closed
    // without touching the perch record (this process stays alive while the
    // successor runs), then the successor runs on the same streams.
    auto child = spawn_and_wait_inherit_stdio(*loop.handoff_to,
                                              argv_rewrite(args.id, args.live, args.psyche),
                                              {{std::string(HANDOFF_CHILD_ENV), "1"}});
    if (!child) {
        std::fprintf(stderr, "poll: handoff to %s failed: %s\n", loop.handoff_to->c_str(),
                     child.error().c_str());
        return 1;
    }
    return child.value() < 0 ? 1 : child.value();
}

int handle_poll(const cli::Poll& args) {
    return run_poll(args);
}

}  // namespace rook
