/*
 * Starts the psyche wrapper of a Self id as a detached process and keeps the records around it.
 * The start and revive handlers validate, take the id's launch lock and go on in
 * run_live_launch_locked, where a revive first ends a running wrapper; launch_live_agent then does
 * the launch itself. The steps meet through files: the psyche status carries the generation, and
 * the wrapper's published state and first-run outcome count only when they belong to it. So the
 * status is written before the spawn, while the boot step and the first-run wait follow it.
 * Failures of those later steps do not undo the launch.
 */
#include "live/launch.h"

#include <unistd.h>

#include <cstdio>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "common/base/warn.h"
#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/record_changes.h"
#include "common/home/wrapper_state.h"
#include "common/process/handoff.h"
#include "common/process/process.h"
#include "common/process/psyche_user.h"
#include "common/process/win_spawn.h"
#include "common/records/id_validate.h"
#include "common/records/period.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/tracked/git.h"
#include "common/tracked/info.h"
#include "common/tracked/sessions.h"
#include "live/context/status.h"
#include "live/final_save.h"
#include "live/first_run.h"
#include "live/wrapper_process.h"
#include "messaging/setup.h"
#include "platform/file_io.h"
#include "platform/process_tree.h"

namespace rook {

namespace fs = std::filesystem;

std::string psyche_session_name(std::string_view self_id, std::uint32_t generation,
                                std::int64_t epoch) {
    // For id "ada", generation 3 and a local time of 14:05 this gives "ada-psyche-3-14-05".
    return std::string(self_id) + "-psyche-" + std::to_string(generation) + "-" +
           format_local(epoch, "%H-%M");
}

void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const BootWait& wait) {
    const std::string self(self_id);
    std::uint32_t gen = 1;
    // The launch has already written its new generation to the status file, so this reads the
    // number of the wrapper just spawned, not of the one before.
    if (auto status = read_psyche_status(self_id)) gen = status->generation;

    // The seal comes before the boot row is appended, so that the new session's row does not go
    // into the log being closed.
    if (auto sealed = seal_and_rotate(self_id, gen); !sealed) {
        std::fprintf(stderr, "WARNING: sessions log seal failed for %s gen %u: %s (continuing)\n",
                     self.c_str(), gen, sealed.error().display().c_str());
    }

    // Only the state of the generation just launched names its session: a
    // state an earlier wrapper left behind is not taken for it.
    std::optional<std::string> session;
    for (int read = 1; read <= wait.reads; ++read) {
        auto state = read_wrapper_state(psyche_id);
        if (state && !state->session_uuid.empty() && state->gen == gen) {
            session = state->session_uuid;
            break;
        }
        // There is no pause after the last read: the default eight reads are separated by seven
        // pauses.
        if (read < wait.reads) std::this_thread::sleep_for(wait.pause);
    }
    // Without a session id the step ends here, so the tracked agent info is not refreshed either.
    // A failed append further down, by contrast, still lets that refresh run.
    if (!session) {
        std::fprintf(stderr,
                     "WARNING: wrapper-state.json missing or empty session_uuid for %s after %dms; "
                     "skipping boot row\n",
                     self.c_str(), 2000);
        return;
    }
    if (auto appended = append_session_entry(self_id, *session, "boot"); !appended) {
        std::fprintf(stderr, "WARNING: sessions log boot append failed for %s: %s (continuing)\n",
                     self.c_str(), appended.error().display().c_str());
    }
    if (auto info = bump_tracked_agent_info_for_boot(self_id); !info) {
        std::fprintf(stderr, "WARNING: tracked info commit failed for %s: %s (continuing)\n",
                     self.c_str(), info.error().display().c_str());
    }
}

void relocate_log_file(const fs::path& source, const fs::path& dest_dir,
                       const std::string& file_name) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    // A missing or unreadable log also ends here, because file_size then sets the error code.
    if (ec || size == 0) return;
    fs::create_directories(dest_dir, ec);
    // A destination folder that could not be created shows up here as a failed copy. Returning
    // before the truncation keeps the only copy of the log.
    if (!platform::copy_file_nofollow(source, dest_dir / file_name)) return;
    // Emptied through the file itself, never through a link in its place.
    (void)platform::open_for_write_nofollow(source, platform::WriteMode::Truncate);
}

namespace {

// The pid file and the Psyche record name the wrapper just started.
void record_wrapper_pid(std::string_view self_id, std::string_view psyche_id, std::uint32_t pid) {
    const fs::path pid_file = psyche_wrapper_pid_file(self_id);
    if (auto written = platform::write_file_nofollow(pid_file, std::to_string(pid),
                                                     platform::WriteMode::Truncate);
        !written) {
        std::fprintf(stderr, "WARNING: cannot write the wrapper pid file %s: %s\n",
                     pid_file.c_str(), written.error().message().c_str());
    }
    // The record is read back and only its pid changed, so the other fields written by setup_perch
    // stay. If it cannot be read, nothing is written and the pid file alone names the wrapper.
    if (auto info = read_perch_info(psyche_id)) {
        info->pid = PidValue::Number(pid);
        (void)write_perch_record(psyche_id, info->to_json());
    }
}

std::uint32_t caller_pid() {
    return get_parent_pid().value_or(static_cast<std::uint32_t>(::getppid()));
}

// The outcome of the first run of the wrapper `pid` just started for
// generation `gen`, once it has recorded it; nothing when `wait` runs out,
// the wrapper ends first, or it published no session.
std::optional<bool> await_first_run(const std::string& psyche_id, std::uint32_t gen,
                                    std::uint32_t pid, std::chrono::milliseconds wait) {
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::string session;
    while (true) {
        // Once found, the session id is kept and the state is not read again. An empty id
        // published for this generation leaves the string empty, so the next round asks once more.
        if (session.empty()) {
            if (auto state = read_wrapper_state(psyche_id); state && state->gen == gen) {
                session = state->session_uuid;
            }
        }
        if (!session.empty()) {
            // The outcome is looked up before the deadline is checked, so even a zero wait makes
            // one full attempt without sleeping.
            if (auto outcome = first_run_outcome(psyche_id, session)) return outcome;
        }
        if (std::chrono::steady_clock::now() >= deadline || !is_process_alive(pid)) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// The process that owns a Self perch: the assistant session its record
// names, else its numeric pid; nothing when the record names neither.
std::optional<std::uint32_t> recorded_owner(const InfoJson& info) {
    // The parent pid comes first because a launch records the owning session in it; the numeric
    // pid serves records that have none.
    if (info.parent_pid) return info.parent_pid;
    return info.pid.number();
}

}  // namespace

Result<SelfClaim> claim_self_perch(std::string_view self_id, std::uint32_t caller) {
    // The answer for a perch that is free to take: write the record with the caller as owner and
    // let setup choose a new session id.
    const SelfClaim take{true, caller, std::nullopt};
    if (!perch_ready(self_id)) return take;
    const auto info = read_perch_info(self_id);
    if (!info) return take;
    const auto owner = recorded_owner(*info);
    if (!owner || !is_process_alive(*owner)) return take;
    // The owner may be the caller or a process above it. With shell 100 as owner and a script 120
    // started under it as caller, the claim passes; a caller outside that process tree is refused
    // while 100 lives.
    if (*owner != caller && !platform::is_ancestor(*owner, caller)) {
        return err("the Self " + std::string(self_id) + " belongs to another session that is "
                   "still running (pid " + std::to_string(*owner) + "); start or revive it from "
                   "that session, or sign it off there first");
    }
    // The caller runs within the owner's session. An assistant session
    // there is the Self's own; any other process in between (`timeout`, a
    // script) passes, and the owner stays.
    if (*owner != caller && platform::is_host_process(caller)) return take;
    // The existing owner and session id are handed back, and a rewrite is asked for only if the
    // perch is not yet in the Live state. For a perch that is already Live, launch_live_agent
    // leaves the record alone.
    return SelfClaim{info->state != PerchState::Live, *owner, info->session_id};
}

Result<platform::FileLock> take_launch_lock(std::string_view id) {
    // The lock file lives in the perch folder, so taking the lock creates that folder. The id
    // becomes part of the path and has to be validated before this call.
    const fs::path dir = perch_dir(id);
    if (auto ec = create_private_directories(dir)) {
        return err("cannot create " + dir.string() + ": " + ec.message());
    }
    auto lock = platform::FileLock::open(dir / kLaunchLockName);
    if (!lock) return err("cannot open the launch lock " + lock.error());
    // The attempt does not block: a second launch is told at once instead of queueing behind the
    // first.
    if (!lock.value().try_lock()) {
        return err("another launch of " + std::string(id) + " is in progress");
    }
    // Ownership of the lock moves to the caller, whose object keeps it held; dropping the result
    // would release it immediately.
    return std::move(lock.value());
}

Result<Launched> launch_live_agent(const LaunchRequest& request) {
    const std::string& id = request.self_id;
    const std::string psyche = psyche_id_for(id);

    const std::uint32_t caller = caller_pid();
    // The claim is worked out first but its error is held back, because a running wrapper changes
    // the advice: the claim then decides whether revive is offered.
    auto claimed = claim_self_perch(id, caller);
    if (auto running = find_psyche_wrappers(id); !running.empty()) {
        const std::string already =
            "the psyche wrapper of " + id + " is already running (pid " +
            std::to_string(running.front()) + ")";
        // Revive is offered only where it will be accepted: from the
        // session that owns the Self, or when no running session does.
        if (!claimed) {
            return err(already +
                       ", and its Self belongs to another session that is still "
                       "running; revive it from that session, or end it with `" +
                       rook_command("live stop " + id) + "`");
        }
        return err(already + "; use `" + rook_command("live revive " + id) + "` or `" +
                   rook_command("live stop " + id) + "`");
    }
    // No wrapper runs, yet another live session owns the Self. Returning here leaves the status
    // file, the log and both perches untouched.
    if (!claimed) return err(claimed.error());
    const SelfClaim& self_claim = claimed.value();

    // A run whose wrapper was killed does not go on beside the new one.
    if (auto group = end_left_run(id)) print_left_run_ended(id, *group);

    // The old generation has to be read before the status is overwritten below; it also names the
    // moved log. After generation 4 this launch is 5 and the old log gets "-gen4-". With no
    // readable status the old number is 0 and the launch is 1.
    const auto previous = read_psyche_status(id);
    const std::uint32_t old_gen = previous ? previous->generation : 0;
    // At the largest 32-bit value the count restarts at 1 instead of wrapping to 0, the number
    // that stands for no previous status.
    const std::uint32_t gen =
        old_gen == std::numeric_limits<std::uint32_t>::max() ? 1 : old_gen + 1;
    const std::int64_t now = unix_now();
    Launched launched{0, gen, psyche_session_name(id, gen, now), std::nullopt, {}};
    // Written before the spawn because the boot step reads the generation from here. A launch that
    // fails later does not put the old status back, so its number is used up.
    write_psyche_status(id, PsycheStatus{gen, launched.session_name, format_local_rfc3339(now),
                                         request.period});

    const std::string moved_name =
        id + "-gen" + std::to_string(old_gen) + "-" + format_local(now, "%Y%m%d-%H%M%S") + ".log";
    const fs::path log = psyche_wrapper_log_file(id);
    relocate_log_file(log, status_dir() / "logs", moved_name);
    launched.moved_log.from = log;
    launched.moved_log.gen = old_gen;
    // relocate_log_file reports nothing, so the target itself shows whether a log was moved. On
    // error file_size returns a huge value, which is why the error code is tested after the
    // comparison.
    if (std::error_code ec; fs::file_size(status_dir() / "logs" / moved_name, ec) > 0 && !ec) {
        launched.moved_log.to = status_dir() / "logs" / moved_name;
    }

    // The calling session takes the Self over, or the session that owns it
    // has it recorded as a live agent's.
    if (self_claim.record) {
        PerchSetup self{id, "live", PerchState::Live, self_claim.owner, self_claim.session_id};
        self.parent_pid = self_claim.owner;
        if (auto s = setup_perch(self); !s) {
            return err("could not register perch '" + id + "': " + s.error());
        }
    }
    // The Psyche gets a session id of its own, never the calling session's.
    if (auto s = setup_perch(PerchSetup{psyche, "psyche", PerchState::Psyche,
                                        static_cast<std::uint32_t>(::getpid()),
                                        synthetic_session_id()});
        !s) {
        return err("could not register perch '" + psyche + "': " + s.error());
    }

    const std::vector<std::string> args = {"_psyche-wrapper", id, std::to_string(request.period),
                                           std::to_string(gen), launched.session_name};
    auto child = spawn_detached_no_inherit(request.wrapper_program, args, {});
    if (!child) {
        // Only the Psyche perch is taken down again; a Self perch written above stays with its
        // owner.
        soft_stop_perch(perch_dir(psyche));
        return err("could not start the psyche wrapper for " + id + ": " + child.error());
    }
    launched.pid = child.value();

    // The pid is recorded before the boot step, which may wait for the wrapper, so it can be found
    // on disk during that wait.
    record_wrapper_pid(id, psyche, launched.pid);
    emit_boot_trigger_after_spawn(id, psyche, request.boot_wait);
    agent_ids::bump(request.agent_ids_file, id, request.event);
    // An empty outcome is not a failed launch: the wrapper has been started and the result is
    // returned all the same.
    launched.first_run_ok = await_first_run(psyche, gen, launched.pid, request.first_run_wait);
    return launched;
}

std::uint64_t launch_period(std::string_view self_id, std::optional<std::uint64_t> given) {
    if (given) return *given;
    // A status file without a period falls through to the default, just like a missing one.
    if (auto status = read_psyche_status(self_id); status && status->period) return *status->period;
    return kDefaultPulsePeriod;
}

Status<> refuse_psyche_user(std::string_view command) {
    if (auto refusal = psyche_user_refusal()) {
        return err(std::string(command) + ": " + *refusal + "; nothing was started");
    }
    return ok_status();
}

int run_live_launch(const std::string& id, std::optional<std::uint64_t> period,
                    agent_ids::BumpEvent event) {
    const bool revive = event == agent_ids::BumpEvent::Revive;
    const char* command = revive ? "live revive" : "live start";
    if (auto valid = validate_agent_id(id); !valid) {
        std::fprintf(stderr, "%s: %s\n", command, valid.error().display().c_str());
        return 1;
    }
    if (auto bounded = check_period("--period", period, 1); !bounded) {
        std::fprintf(stderr, "%s: %s\n", command, bounded.error().c_str());
        return 1;
    }
    if (auto user = refuse_psyche_user(command); !user) {
        std::fprintf(stderr, "%s\n", user.error().c_str());
        return 1;
    }
    // One launch of an id at a time: two at once would both find no wrapper
    // and start one each.
    auto lock = take_launch_lock(id);
    // The lock object is a local of this function, so it stays held through the whole launch,
    // including the wait for the first run.
    if (!lock) {
        std::fprintf(stderr, "%s: %s\n", command, lock.error().c_str());
        return 1;
    }
    return run_live_launch_locked(id, period, event);
}

int run_live_launch_locked(const std::string& id, std::optional<std::uint64_t> period,
                           agent_ids::BumpEvent event) {
    const bool revive = event == agent_ids::BumpEvent::Revive;
    const char* command = revive ? "live revive" : "live start";
    if (revive) {
        // A Self that another running session owns is refused before
        // anything of it is ended.
        if (auto claimed = claim_self_perch(id, caller_pid()); !claimed) {
            std::fprintf(stderr, "%s: %s\n", command, claimed.error().c_str());
            return 1;
        }
        // The wrapper has to be gone before launch_live_agent runs, which refuses whenever it
        // finds one. A survivor therefore stops the revive here, before a new generation is
        // written.
        auto ended = end_psyche_wrapper(id);
        if (ended.left_run) print_left_run_ended(id, *ended.left_run);
        if (!ended.survived.empty()) {
            std::fprintf(stderr, "%s: the psyche wrapper of %s (pid %llu) could not be ended\n",
                         command, id.c_str(),
                         static_cast<unsigned long long>(ended.survived.front()));
            return 1;
        }
    }
    LaunchRequest request;
    request.self_id = id;
    // Resolved before the launch overwrites the status file, so that an omitted period still finds
    // the one of the last generation.
    request.period = launch_period(id, period);
    // The wrapper is this same executable, started with the "_psyche-wrapper" argument.
    request.wrapper_program = current_exe_path();
    request.event = event;
    // The project is taken from the current directory, so the launch is entered in the id file of
    // the place the command is run from.
    request.agent_ids_file = current_dir_or_dot() / agent_ids::kAgentIdsFile;
    request.first_run_wait = kFirstRunWait;
    auto launched = launch_live_agent(request);
    if (!launched) {
        std::fprintf(stderr, "%s: %s\n", command, launched.error().c_str());
        return 1;
    }
    std::printf("%s live agent %s: wrapper pid %u, generation %u, session %s\n",
                revive ? "Revived" : "Started", id.c_str(), launched.value().pid, launched.value().generation,
                launched.value().session_name.c_str());
    std::fflush(stdout);
    // The moved log goes along because a record of an earlier failure may name the wrapper log by
    // the path it had before this launch emptied it.
    std::fputs(final_words_report(id, launched.value().moved_log).c_str(), stderr);
    // An unknown outcome does not compare equal to false, so a wait that ran out prints no
    // warning. Even a recorded failure leaves the exit code at 0, since the wrapper was started.
    if (launched.value().first_run_ok == false) {
        // The wrapper goes on and starts a fresh session at the next message.
        std::fprintf(stderr,
                     "WARNING: the first run of the Psyche of %s failed; the wrapper goes on "
                     "and serves the next message. See the wrapper log: %s\n",
                     id.c_str(), psyche_wrapper_log_file(id).string().c_str());
    }
    return 0;
}

// Start and revive differ only in the event they pass, which selects the command name in messages,
// the ending of a running wrapper and the kind of entry in the agent-id file.
int handle_live_start(const cli::live::Start& args) {
    return run_live_launch(args.id, args.period, agent_ids::BumpEvent::Start);
}

int handle_live_revive(const cli::live::Revive& args) {
    return run_live_launch(args.id, args.period, agent_ids::BumpEvent::Revive);
}

}  // namespace rook
