#include "rook/poll.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "cli/commands.h"
#include "cli/definition.h"
#include "cli/handlers.h"
#include "common/transport/frame.h"
#include "common/process/handoff.h"
#include "common/transport/listener.h"
#include "common/home/paths.h"
#include "common/transport/spool.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/base/warn.h"
#include "rook/event_chunks.h"
#include "rook/file_drop.h"
#include "rook/pulse.h"
#include "rook/setup.h"
#include "rook/shown_cut.h"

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

class PollLoop {
  public:
    PollLoop(const cli::Poll& args, Listener& listener)
        : args_(args), listener_(listener), rookery_(rookery_dir()) {
        ready_path_ = ready_file(args.id);
        std::error_code ec;
        watch_ready_ = fs::exists(ready_path_, ec);
        quiet_since_ = platform::Clock::now();
        if (args_.live) {
            pulse_path_ = pulse_file(args_.id);
            reload_pulses(true);
        }
        next_handoff_check_ = platform::Clock::now();
    }

    // Runs until an end condition; returns the exit code.
    int run();

    // Set when the loop ended to hand the perch to a newer executable.
    std::optional<fs::path> handoff_to;

  private:
    Outcome deliver_spooled();
    Outcome deliver_frame(const std::string& text);
    bool print_message(std::string_view from, std::string_view body, bool& printed);
    void after_delivery(bool printed, Outcome& outcome);
    void reload_pulses(bool force);
    bool ready_removed() const;
    bool pulse_interval_over() const;
    platform::Clock::time_point wait_deadline() const;
    std::optional<fs::path> due_handoff();

    const cli::Poll& args_;
    Listener& listener_;
    fs::path rookery_;
    fs::path ready_path_;
    bool watch_ready_ = false;
    platform::Clock::time_point quiet_since_;
    fs::path pulse_path_;
    std::vector<new_alarm::PulseEntry> pulses_;
    std::optional<fs::file_time_type> pulse_mtime_;
    std::set<std::string> emitted_drops_;
    platform::Clock::time_point next_handoff_check_;
};

bool PollLoop::print_message(std::string_view from, std::string_view body, bool& printed) {
    auto lines = event_lines_for(args_.id, from, body, args_.psyche);
    printed = !lines.empty();
    return write_lines(lines, stdout);
}

void PollLoop::after_delivery(bool printed, Outcome& outcome) {
    if (!printed) {
        return;
    }
    quiet_since_ = platform::Clock::now();
    if (args_.once) {
        outcome = Outcome::Done;
    }
}

// Hands the waiting rows over in claimed batches: each row is printed while
// its claim is open and marked delivered only after the print succeeded.
// `--once` takes exactly one row; a streaming listener takes up to
// kStreamBatch rows per claim, so a long backlog costs one transaction per
// batch instead of one per row.
constexpr std::size_t kStreamBatch = 256;

Outcome PollLoop::deliver_spooled() {
    const fs::path perch_dir = rookery_ / args_.id;
    for (;;) {
        bool printed = false;
        bool write_ok = true;
        // Besides the rows that are not deferred, the rows the hooks showed
        // cut (deferred ones too): their whole text comes from here.
        RowPicks picks;
        picks.also = read_shown_cut(perch_dir);
        auto handed = handover_rows(
            args_.id, rookery_, DrainScope::NonDeferred, args_.once ? 1 : kStreamBatch,
            [&](const std::vector<SpoolRow>& rows) {
                std::vector<int64_t> ids;
                for (const auto& row : rows) {
                    // A row is read like a frame: its rendered text is split
                    // at the first line feed after the reply prefix.
                    DeliveredMessage msg =
                        split_spool_text(render_spool_row(row.from_id, row.body));
                    write_ok = print_message(msg.from, msg.body, printed) && write_ok;
                    ids.push_back(row.id);
                }
                if (write_ok) forget_shown_cut(perch_dir, picks.also, ids);
                return write_ok;
            },
            picks);
        if (!write_ok) {
            return Outcome::ReaderGone;
        }
        if (!handed) {
            warn_once("poll-spool",
                      "could not read the spool of '" + args_.id + "': " + handed.error());
            return Outcome::Continue;
        }
        if (handed.value() == 0) {
            return Outcome::Continue;
        }
        Outcome outcome = Outcome::Continue;
        after_delivery(printed, outcome);
        if (outcome == Outcome::Done) {
            return outcome;
        }
    }
}

Outcome PollLoop::deliver_frame(const std::string& text) {
    DeliveredMessage msg = split_frame_text(text);
    bool printed = false;
    if (!print_message(msg.from, msg.body, printed)) {
        // The reader has gone: keep the message for the next listener.
        if (auto s = spool_message(args_.id, msg.from, msg.body, rookery_); !s) {
            warn("a message for '" + args_.id + "' could not be printed or kept: " + s.error());
        }
        return Outcome::ReaderGone;
    }
    Outcome outcome = Outcome::Continue;
    after_delivery(printed, outcome);
    return outcome;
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
    auto [entries, mtime] = new_alarm::load_with_mtime(pulse_path_);
    pulses_ = std::move(entries);
    pulse_mtime_ = mtime;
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
    return deadline;
}

std::optional<fs::path> PollLoop::due_handoff() {
    if (args_.once || args_.pulse_interval || is_handoff_child()) {
        return std::nullopt;
    }
    const char* under = std::getenv(std::string(UNDER_WRAPPER_ENV).c_str());
    if (under != nullptr && std::string_view(under) == "1") {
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
        Outcome spooled = deliver_spooled();
        if (spooled == Outcome::Done) {
            return 0;
        }
        if (spooled == Outcome::ReaderGone) {
            return 1;
        }
        if (args_.live) {
            reload_pulses(false);
            std::size_t before = pulses_.size();
            new_alarm::drain_due_into_cache(pulses_, args_.id, pulse_path_);
            if (pulses_.size() != before) {
                // Our own write-back changed the file; do not reload it.
                std::error_code ec;
                auto t = fs::last_write_time(pulse_path_, ec);
                pulse_mtime_ = ec ? std::nullopt : std::optional<fs::file_time_type>(t);
                continue;  // print the fired reminders at once
            }
            std::error_code ec;
            announce_drop_files(args_.id, fs::current_path(ec), emitted_drops_);
        }
        if (ready_removed()) {
            return 0;
        }
        if (pulse_interval_over()) {
            std::fwrite(PULSE_TRIGGER.data(), 1, PULSE_TRIGGER.size(), stdout);
            std::fputc('\n', stdout);
            std::fflush(stdout);
            return 0;
        }
        if (auto target = due_handoff()) {
            handoff_to = std::move(target);
            return 0;
        }
        auto frame = listener_.blocking_until(wait_deadline());
        if (frame) {
            Outcome o = deliver_frame(*frame);
            if (o == Outcome::Done) {
                return 0;
            }
            if (o == Outcome::ReaderGone) {
                return 1;
            }
        }
    }
}

// Under the psyche wrapper a pending handoff is the wrapper's to perform.
bool defer_handoff_to_wrapper(const std::string& id) {
    const char* under = std::getenv(std::string(UNDER_WRAPPER_ENV).c_str());
    if (under == nullptr || std::string_view(under) != "1") {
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

platform::ArgsMatch poll_process_of(std::string id) {
    // The options of `poll` that take a value, as the command line declares
    // them.
    std::vector<std::string> value_options;
    if (const cli::CommandDecl* poll = cli::root_command().find_subcommand("poll")) {
        for (const cli::ArgDecl& arg : poll->args) {
            if (!arg.positional && arg.takes_value()) value_options.push_back(arg.long_name());
        }
    }
    return platform::command_with_first_positional("poll", std::move(id),
                                                   std::move(value_options));
}

platform::Clock::time_point compute_loop_deadline(uint64_t base_ms,
                                                  std::optional<int64_t> next_reminder) {
    auto now = platform::Clock::now();
    auto capped_base = std::min<uint64_t>(base_ms, uint64_t{1} << 40);
    auto base = now + std::chrono::milliseconds(static_cast<int64_t>(capped_base));
    if (!next_reminder) {
        return base;
    }
    int64_t secs = *next_reminder - new_alarm::now_secs();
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
    uint64_t accept_ms = std::clamp<uint64_t>(args.timeout, kMinWaitMs, 0xFFFFFFFFu);
    auto listener =
        Listener::bind(args.id, std::chrono::milliseconds(static_cast<int64_t>(accept_ms)));
    if (!listener) {
        std::fprintf(stderr, "poll: %s\n", listener.error().c_str());
        return 1;
    }
    PollLoop loop(args, listener.value());
    int code = loop.run();
    if (!loop.handoff_to) {
        listener.value().shutdown();
        return code;
    }
    // Hand the perch to the newer executable: close this listener without
    // touching the perch record (this process stays alive while the
    // successor runs), then run the successor on the same streams.
    listener.value().set_detached(true);
    listener.value().shutdown();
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
