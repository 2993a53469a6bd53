#include "live/wrapper/loop.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/process/handoff.h"
#include "common/records/id_validate.h"
#include "common/records/period.h"
#include "common/records/time.h"
#include "common/base/text.h"
#include "live/context/status.h"
#include "live/first_run.h"
#include "live/wrapper/control.h"
#include "live/wrapper/drops.h"
#include "live/wrapper/echo.h"
#include "live/wrapper/final_words.h"
#include "live/wrapper/head_of_line.h"
#include "live/wrapper/lifecycle.h"
#include "live/wrapper/passive.h"
#include "live/wrapper/runs.h"
#include "live/wrapper_process.h"
#include "messaging/handed_over.h"
#include "platform/file_text.h"
#include "platform/process_group.h"
#include "platform/process_guard.h"
#include "platform/spawn.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

namespace {

bool ready_exists(const WrapperState& state) {
    return perch_ready(state.psyche_id);
}

class FireArm : public FireDispatcher {
  public:
    explicit FireArm(WrapperState& state) : state_(state) {}
    void dispatch_force(const std::string& prior_uuid, bool forward_to_self,
                        const std::string& source) override {
        fire_echo_commune_force(state_, prior_uuid, forward_to_self, source);
    }
    void log_line(const std::string& msg) override { state_.log(msg); }

  private:
    WrapperState& state_;
};

class DropArm : public FileDropDispatcher {
  public:
    explicit DropArm(WrapperState& state) : state_(state) {}
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
        // A commune waits its turn in line (it runs at once when the line
        // is empty); a signoff ends the wrapper now.
        if (kind == "commune") {
            take_commune_drop(state_, path);
            return FileDropOutcome::Continue;
        }
        DropConsumer consumer = drop_consumer_for(state_);
        consumer.final_run = [this](const std::string& envelope,
                                    const std::function<void()>& words_kept) {
            return run_final_session(state_, {envelope}, words_kept);
        };
        return process_file_drop(consumer, kind, path);
    }
    void log_line(const std::string& msg) override { state_.log(msg); }

  private:
    WrapperState& state_;
};

// Messages an inner poll printed for a wrapper that was killed before it
// kept them: ordinary ones join the pending list (unless the killed wrapper
// had kept the message already, as its last one); a control message is
// acted on only by the wrapper it reached, as a stale signoff is never
// acted on by a later one, so it is dropped with a log line.
void take_left_handed_over(WrapperState& state) {
    std::string problem;
    const auto left = read_handed_over_if_usable(state.psyche_id, &problem);
    if (!problem.empty()) state.log(problem);
    if (!left) return;  // unusable and not set aside: never removed
    for (const std::string& message : *left) {
        const PendingMessage* last = state.backlog.last_message();
        if (last != nullptr && last->message == message) continue;
        if (is_init_signoff_envelope(message)) {
            // Its final session never started: its words are kept all the same.
            keep_untaken_final_words(state, {message},
                                     "its wrapper was killed before its final session");
        }
        if (is_init_signoff_envelope(message) || parse_fire_echo_commune_now(message) ||
            parse_file_drop_event(message)) {
            state.log("a control message delivered to an earlier wrapper is dropped (" +
                      std::to_string(message.size()) + " bytes)");
            continue;
        }
        state.log("a message delivered to an earlier wrapper is kept (" +
                  std::to_string(message.size()) + " bytes)");
        state.backlog.push(message);
    }
    clear_handed_over(state.psyche_id);
}

// Steps 4 and 8 share this: hand over when a newer executable waits.
void try_handoff(WrapperState& state, const fs::path& target, const char* how) {
    perform_wrapper_handoff(state, target);
    state.log(std::string("HANDOFF wrapper") + how + ": spawn failed, continuing as self");
}

}  // namespace

bool is_empty_poll(std::string_view output) { return text::trim(output).empty(); }

void test_pause(const WrapperState& state, std::string_view env_name, std::string_view what) {
    const char* v = std::getenv(std::string(env_name).c_str());
    if (v == nullptr) return;
    auto ms = text::parse_count(v);
    if (!ms || *ms > 3'600'000) return;
    state.log("test pause " + std::string(what) + ": " + std::to_string(*ms) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
}

WrapperState WrapperState::create(std::string self_id, std::uint64_t period, std::uint32_t gen,
                                  std::string session_name) {
    WrapperState state;
    state.psyche_id = psyche_id_for(self_id);
    state.self_id = std::move(self_id);
    state.period = period;
    state.gen = gen;
    state.session_name = std::move(session_name);
    state.log_path = psyche_wrapper_log_file(state.self_id);
    state.exe = current_exe_path();
    state.cli_binary = "claude";
    state.last_fresh_launch = std::chrono::steady_clock::now();

    const char* handoff = std::getenv(std::string(WRAPPER_HANDOFF_ENV).c_str());
    if (handoff != nullptr && std::string_view(handoff) == "1") {
        std::string problem;
        auto handed = wrapper_state::load_and_delete(wrapper_state_path(state.psyche_id), &problem);
        if (!problem.empty()) state.log(problem);
        // A state without a session id has nothing to resume: start cold.
        if (handed && !handed->session_uuid.empty()) {
            state.session_uuid = handed->session_uuid;
            state.gen = handed->gen;
            state.last_fresh_launch = epoch_to_instant(handed->last_fresh_launch_epoch);
            state.hydrated_from_handoff = true;
            (void)write_wrapper_state(state.psyche_id, *handed);
        }
    }
    if (auto status = read_psyche_status(state.self_id); status && status->generation == state.gen) {
        state.generation_started = parse_rfc3339(status->last_started).value_or(0);
    }
    if (state.generation_started == 0 && !state.hydrated_from_handoff) {
        state.generation_started = unix_now();
    }
    return state;
}

std::optional<std::pair<int, std::string>> poll_psyche(WrapperState& state) {
    std::uint64_t interval = select_pulse_period(state);
    std::string shortened;
    if (interval < state.period) shortened = ", shortened for the echo-commune window";
    // While a message waits out its back-off the poll wakes up for its retry.
    if (auto wait = state.backlog.wait_secs(); wait && *wait < interval) {
        interval = *wait;
        shortened = ", shortened for the next try of a waiting message";
    }
    state.log("next pulse in " + std::to_string(interval) + "s (period " +
              std::to_string(state.period) + "s" + shortened + ")");
    std::vector<std::string> args = {"poll",   state.psyche_id,          "listen", "--psyche",
                                     "--pulse-interval", std::to_string(interval), "--once"};
    platform::EnvPairs env = {{std::string(UNDER_WRAPPER_ENV), "1"}};
    if (state.handoff_hold) env.emplace_back(std::string(HANDOFF_HELD_ENV), "1");
    auto ran = platform::run_capture(state.exe, args, env, platform::EnvMode::Overlay);
    if (!ran) {
        const char* why = ran.error() == platform::CaptureError::StdoutPipe   ? "stdout pipe failed"
                          : ran.error() == platform::CaptureError::StderrPipe ? "stderr pipe failed"
                                                                              : "start failed";
        state.log(std::string("poll spawn FAILED: ") + why);
        return std::nullopt;
    }
    const auto& result = ran.value();
    std::string err = text::utf8_lossy(result.err);
    state.log("poll exited code=" + std::to_string(result.exit_code) +
              " stderr=" + std::string(text::trim(err)));
    return std::make_pair(result.exit_code, text::utf8_lossy(result.out));
}

void cleanup(WrapperState& state) {
    soft_stop_perch(perch_dir(state.psyche_id));
    if (read_psyche_wrapper_pid(state.self_id) == static_cast<std::uint64_t>(::getpid())) {
        std::error_code ec;
        fs::remove(psyche_wrapper_pid_file(state.self_id), ec);
    }
}

void run(WrapperState& state) {
    state.log("wrapper started gen=" + std::to_string(state.gen) + " session=" +
              state.session_name +
              " handoff_hydrated=" + (state.hydrated_from_handoff ? "true" : "false"));
    if (!state.hydrated_from_handoff) {
        // Kept for the launch that started this wrapper, which reports a
        // failed first run.
        record_first_run(state.psyche_id, state.session_uuid, init_session(state));
    } else {
        state.log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
    }
    keep_untaken_final_words(
        state, drain_stale_init_signoffs(state.psyche_id, [&](const std::string& l) { state.log(l); }),
        "a signoff that waited in the spool for an ended generation");
    std::string backlog_problem;
    state.backlog = Backlog::load(state.psyche_id, &backlog_problem);
    if (!backlog_problem.empty()) state.log(backlog_problem);
    take_left_handed_over(state);
    (void)announce_left_commune_drops(state.self_id, self_project_dir(state.self_id),
                                      [&](const std::string& l) { state.log(l); },
                                      commune_drops_in_line(state));
    if (!state.backlog.empty()) {
        state.log(std::to_string(state.backlog.queue().size()) +
                  " message(s) waiting from an earlier wrapper of this Psyche");
    }

    std::uint32_t consecutive_empty = 0;
    while (true) {
        state.iteration += 1;
        state.log("poll iteration " + std::to_string(state.iteration) + " starting");

        const OrphanRule::Verdict orphan = check_orphan(state);
        if (orphan == OrphanRule::Verdict::SelfGone) {
            tell_line_of_next_start(state);
            state.log("orphan confirmed, breaking inner-poll loop");
            break;
        }
        if (orphan == OrphanRule::Verdict::SelfSignedOff) {
            tell_line_of_next_start(state);
            state.log("signoff confirmed, breaking inner-poll loop");
            break;
        }
        fire_echo_commune_if_due(state);
        if (auto target = handoff_available()) {
            if (handoff_allowed(state, *target)) {
                state.log("HANDOFF wrapper: new target=" + target->string());
                try_handoff(state, *target, "");
            }
        } else {
            state.handoff_hold.reset();
        }
        bool ready = ready_exists(state);
        state.log(std::string("ready file exists: ") + (ready ? "true" : "false"));
        if (!ready) {
            state.log("ready file gone before poll, exiting");
            break;
        }
        if (refresh_due(state.last_fresh_launch)) refresh_session(state);
        answer_due_messages(state);

        auto polled = poll_psyche(state);
        if (!polled) break;
        const int exit_code = polled->first;
        const std::string& message = polled->second;

        if (exit_code == HANDOFF_DEFER_EXIT_CODE) {
            state.log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
            if (auto target = handoff_available()) {
                if (handoff_allowed(state, *target)) {
                    state.log("HANDOFF wrapper (from defer): target=" + target->string());
                    try_handoff(state, *target, " (from defer)");
                }
            } else {
                state.log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
            }
            if (is_empty_poll(message) && state.handoff_hold) {
                // The handoff is held back: the next poll serves as usual.
                continue;
            }
            if (is_empty_poll(message)) {
                // The poll delivered nothing because it left the handoff to
                // us: no sign of a broken poll, so it does not count as empty.
                state.log("deferred poll is not an empty poll; retrying in " +
                          std::to_string(HANDOFF_RETRY_PAUSE.count()) + " s");
                std::this_thread::sleep_for(HANDOFF_RETRY_PAUSE);
                continue;
            }
        }

        if (is_empty_poll(message)) {
            consecutive_empty += 1;
            state.log("poll returned empty stdout (consecutive_empty=" +
                      std::to_string(consecutive_empty) + "/" +
                      std::to_string(MAX_CONSECUTIVE_EMPTY_EXITS) +
                      ", re-checking ready file and re-arming)");
            if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
                state.log("poll returned empty stdout too many times in a row, exiting loop as "
                          "safety backstop");
                break;
            }
            if (!ready_exists(state)) {
                state.log("ready file gone after empty poll, exiting");
                break;
            }
            continue;
        }
        consecutive_empty = 0;
        state.log("poll returned " + std::to_string(message.size()) + " bytes");
        test_pause(state, PAUSE_AFTER_POLL_TEST_ENV, "after poll");

        // The inner poll kept the message in the perch's hand-over file;
        // it leaves there once acted on, or kept in the pending list.
        if (is_init_signoff_envelope(message)) {
            clear_handed_over(state.psyche_id);
            (void)run_final_session(state, {message});
            tell_line_of_next_start(state);
            state.log("signoff confirmed, breaking inner-poll loop");
            break;
        }
        FireArm fire(state);
        if (handle_fire_echo_commune_arm(fire, message)) {
            clear_handed_over(state.psyche_id);
            continue;
        }
        DropArm drop(state);
        FileDropOutcome dropped = handle_file_drop_arm(drop, message);
        if (dropped != FileDropOutcome::Miss) clear_handed_over(state.psyche_id);
        if (dropped == FileDropOutcome::Continue) continue;
        if (dropped == FileDropOutcome::BreakLoop) {
            tell_line_of_next_start(state);
            state.log("signoff confirmed (signoff drop file)");
            state.log("file_drop signoff teardown — breaking inner-poll loop");
            break;
        }

        take_ordinary_message(state, message);

        if (!ready_exists(state)) break;
    }
    if (state.final_session_ran) state.log(std::string(FINAL_SESSION_CLOSING));
    cleanup(state);
}

int run_psyche_wrapper(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                       std::string_view session_name) {
    if (auto valid = validate_agent_id(self_id); !valid) {
        std::fprintf(stderr, "rook: %s\n", valid.error().display().c_str());
        return 1;
    }
    if (auto bounded = check_period("PERIOD", period, 1); !bounded) {
        std::fprintf(stderr, "rook: %s\n", bounded.error().c_str());
        return 1;
    }
    // Ended from outside (live stop, revive), the wrapper ends its current
    // assistant run with it: the run sits in a group of its own and would
    // go on, editing files, with nobody to read its reply. Half the
    // stopper's grace, so the run is gone before the stopper kills us.
    platform::end_child_groups_on_sigterm(platform::kEndGrace / 2);
    // One wrapper per Self. A successor of a handoff tells the old wrapper
    // that it takes over (the old one then ends) and waits for its lock;
    // any other wrapper finding the lock held leaves without touching the
    // running one's session, perch or files.
    const char* handoff = std::getenv(std::string(WRAPPER_HANDOFF_ENV).c_str());
    const bool successor = handoff != nullptr && std::string_view(handoff) == "1";
    if (successor) confirm_takeover();
    auto lock = take_wrapper_lock(
        self_id, successor ? std::chrono::milliseconds(HANDOFF_CONFIRM_WAIT)
                           : std::chrono::milliseconds(0));
    if (!lock) {
        const std::string refusal = lock.error() + "; this wrapper (pid " +
                                    std::to_string(::getpid()) + ") exits";
        wrapper_log_line(psyche_wrapper_log_file(self_id), refusal);
        std::fprintf(stderr, "rook: %s\n", refusal.c_str());
        return 1;
    }
    WrapperState state =
        WrapperState::create(std::string(self_id), period, gen, std::string(session_name));
    run(state);
    return 0;
}

}  // namespace rook::wrapper
