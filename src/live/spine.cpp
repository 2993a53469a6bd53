/*
 * Boots and runs a pair of supervising processes that take down the perches of dead Psyches. The
 * boot command starts the Spine detached; the Spine starts Touch and replaces it when it has gone;
 * Touch scans the perches and sends its findings to the Spine, which reads them from its spool,
 * checks them again and acts. The processes share no memory: perch records, readiness and messages
 * carry everything between them. Each loop runs only while its own perch is ready, so a process
 * must register that perch before it enters the loop.
 */
#include "live/spine.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "cli/handlers.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/handoff.h"
#include "common/process/process.h"
#include "common/process/win_spawn.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/spool/spool.h"
#include "common/tracked/error.h"
#include "common/transport/running_listener.h"
#include "live/launch.h"
#include "live/wrapper_process.h"
#include "messaging/send.h"
#include "messaging/setup.h"
#include "platform/file_io.h"
#include "platform/process_guard.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// Sleeps up to `total` in short steps; false as soon as `keep_going` is.
template <typename F>
bool sleep_while(std::chrono::milliseconds total, F keep_going) {
    // The steady clock keeps the wait the right length when the system time is changed.
    const auto end = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < end) {
        if (!keep_going()) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        // Steps of at most 100 ms let a 5000 ms wait notice a vanished perch within about a tenth
        // of a second; the last step is cut to the time left.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(100)));
    }
    // Asked once more because the condition may have changed during the last step.
    return keep_going();
}

// How long `live boot-spine` waits for the Spine it started to register.
constexpr std::chrono::milliseconds kSpineRegisterWait{10000};

bool register_own_perch(const std::string& id, const char* mode, PerchState state) {
    // The recorded pid is this process's own; `live boot-spine` compares it with the pid it
    // spawned and later uses it to find a running Spine.
    auto s = setup_perch(PerchSetup{id, mode, state, static_cast<std::uint32_t>(::getpid()), {}});
    if (!s) {
        std::fprintf(stderr, "%s: could not register perch '%s': %s\n", mode, id.c_str(),
                     s.error().c_str());
        return false;
    }
    return true;
}

bool check_ids(const char* command, const std::string& spine_id, const std::string& touch_id) {
    for (const std::string* id : {&spine_id, &touch_id}) {
        if (auto v = validate_agent_id(*id); !v) {
            std::fprintf(stderr, "%s: %s\n", command, v.error().display().c_str());
            return false;
        }
    }
    // With equal ids both processes would register one and the same perch. Ids from touch_id_for
    // always differ, but the two wrapper commands take both ids as arguments.
    if (spine_id == touch_id) {
        std::fprintf(stderr, "%s: the Spine and Touch ids must differ\n", command);
        return false;
    }
    return true;
}

// One line appended to the Spine's log; a symbolic link in the log's place
// is not written through, and a line that cannot be written is dropped.
void spine_log(const std::string& spine_id, const std::string& line) {
    std::string text = "[";
    text += format_local(unix_now(), "%Y-%m-%d %H:%M:%S");
    text += "] ";
    text += line;
    text += '\n';
    if (auto fd = platform::open_for_write_nofollow(status_dir() / ("spine-" + spine_id + ".log"),
                                                    platform::WriteMode::Append)) {
        (void)platform::write_all(fd.value().get(), text);
    }
}

// The Spine's handling of one message on its perch.
void handle_report(const std::string& spine_id, const SpoolMessage& message) {
    auto psyche = extract_psyche_dead_id(message.body);
    // Other messages are dropped without a log line; only reports that name an id are logged.
    if (!psyche) return;
    const std::string from = message.from_id.empty() ? "unknown sender" : message.from_id;
    // The extraction checks characters only, so \"abc\" gets this far; here the id must also be
    // that of a Psyche with a valid Self.
    if (!valid_self_of_psyche(*psyche)) {
        spine_log(spine_id, "ignored dead-psyche report for " + *psyche + " from " + from +
                                ": not a psyche id");
        return;
    }
    auto info = read_perch_info(*psyche);
    if (!info || info->state != PerchState::Psyche) {
        spine_log(spine_id, "ignored dead-psyche report for " + *psyche + " from " + from +
                                ": no psyche perch");
        return;
    }
    // The report may have waited in the spool while the Psyche came back or was stopped, so
    // Touch's finding is tested afresh before the perch is touched.
    if (!psyche_looks_dead(*psyche)) {
        spine_log(spine_id, "ignored dead-psyche report for " + *psyche + " from " + from +
                                ": its wrapper or listener runs, or it is already down");
        return;
    }
    soft_stop_perch(perch_dir(*psyche));
    spine_log(spine_id, "soft-stopped " + *psyche + " (wrapper dead; reported by " + from + ")");
}

}  // namespace

std::optional<std::string> extract_psyche_dead_id(std::string_view text) {
    const auto at = text.find(kPsycheDeadPrefix);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + kPsycheDeadPrefix.size());
    // find gives npos, the largest value, for a missing character, so min picks whichever
    // terminator comes first and takes the whole rest when there is neither. \"PSYCHE_DEAD:
    // ab-psyche</msg>\" leaves \"ab-psyche\".
    rest = rest.substr(0, std::min(rest.find('<'), rest.find('\n')));
    rest = text::trim(rest);
    if (!validate_id_chars(rest)) return std::nullopt;
    return std::string(rest);
}

std::string touch_id_for(std::string_view spine_id) {
    return std::string(spine_id) + "-touch";
}

bool psyche_looks_dead(std::string_view psyche_id) {
    auto self = valid_self_of_psyche(psyche_id);
    if (!self) return false;
    // A perch that is not ready counts as already down rather than dead, so there is nothing left
    // to stop.
    if (!perch_ready(psyche_id)) return false;
    // Either a running listener or a running wrapper is enough to count the Psyche as alive.
    if (running_home_listener(psyche_id, rookery_dir())) return false;
    return !psyche_wrapper_running(*self);
}

int run_touch_loop(const std::string& spine_id, const std::string& touch_id,
                   const SupervisionTiming& timing) {
    if (!check_ids("_touch-wrapper", spine_id, touch_id)) return 1;
    if (!register_own_perch(touch_id, "touch", PerchState::Touch)) return 1;
    // Watching the Spine's perch as well keeps Touch from scanning on with nobody to report to.
    const auto keep_going = [&] {
        return perch_ready(touch_id) && perch_ready(spine_id);
    };
    // Holds the ids found dead by the previous scan, so that a Psyche that stays dead is reported
    // once and not every 5 seconds.
    std::set<std::string> reported;
    while (keep_going()) {
        std::set<std::string> still_dead;
        for (const auto& [id, info] : enumerate_perches()) {
            if (info.state != PerchState::Psyche || !psyche_looks_dead(id)) continue;
            still_dead.insert(id);
            if (reported.count(id) != 0) continue;
            (void)send_message(spine_id, touch_id, std::string(kPsycheDeadPrefix) + id);
        }
        // Replaced, not merged: an id that was not dead in this scan drops out and can be reported
        // again. Scans finding dead, dead, alive, dead send a report at the first and the fourth.
        reported = std::move(still_dead);
        if (!sleep_while(timing.touch_scan, keep_going)) break;
    }
    // Touch takes down only its own perch, also when it was the Spine's that went.
    soft_stop_perch(perch_dir(touch_id));
    return 0;
}

int run_spine_loop(const std::string& spine_id, const std::string& touch_id,
                   const std::string& touch_program, const SupervisionTiming& timing) {
    if (!check_ids("_spine-wrapper", spine_id, touch_id)) return 1;
    if (!register_own_perch(spine_id, "spine", PerchState::Spine)) return 1;
    // Matching the command line as well as the pid keeps an unrelated process that was given
    // Touch's old pid from passing for Touch.
    const auto touch_match = platform::command_with_first_positional("_touch-wrapper", spine_id, {});
    const auto keep_going = [&] { return perch_ready(spine_id); };
    std::optional<std::uint32_t> touch_pid;
    // The clock's zero point lets the first pass start Touch at once, provided the steady clock
    // already reads at least the restart gap.
    auto last_start = std::chrono::steady_clock::time_point{};
    while (keep_going()) {
        const bool touch_up = touch_pid && platform::runs_this_program(*touch_pid, touch_match);
        // With the default scan of 5000 ms, starts lie at least 10 seconds apart, so a Touch that
        // dies at once is not spawned again on every one-second tick.
        if (!touch_up && std::chrono::steady_clock::now() - last_start >= timing.touch_scan * 2) {
            // Set before the spawn, so a failed start also has to wait out the gap.
            last_start = std::chrono::steady_clock::now();
            auto started = spawn_detached_no_inherit(
                touch_program, {"_touch-wrapper", spine_id, touch_id}, current_env_list());
            if (started) {
                touch_pid = started.value();
                spine_log(spine_id, "started Touch " + touch_id + " (pid " +
                                        std::to_string(started.value()) + ")");
            } else {
                spine_log(spine_id, "could not start Touch " + touch_id + ": " + started.error());
            }
        }
        // A drain that fails is passed over, and the next tick tries again.
        if (auto messages = drain_non_deferred_with_metadata(spine_id, rookery_dir())) {
            for (const auto& m : messages.value()) handle_report(spine_id, m);
        }
        if (!sleep_while(timing.spine_tick, keep_going)) break;
    }
    // Stopping Touch's perch ends its loop too, since that loop checks its own perch as well as
    // the Spine's.
    soft_stop_perch(perch_dir(touch_id));
    soft_stop_perch(perch_dir(spine_id));
    return 0;
}

int handle_live_boot_spine(const cli::live::BootSpine& args) {
    const std::string touch = touch_id_for(args.id);
    if (!check_ids("live boot-spine", args.id, touch)) return 1;
    // One boot of a Spine at a time, held until the started Spine has
    // registered, so that the next boot finds it running.
    auto lock = take_launch_lock(args.id);
    if (!lock) {
        std::fprintf(stderr, "live boot-spine: %s\n", lock.error().c_str());
        return 1;
    }
    // The Spine perch's record names the running Spine of this home tree.
    if (auto info = read_perch_info(args.id); info && info->pid.number()) {
        const std::uint32_t pid = *info->pid.number();
        // The record can outlive its process and the pid can be reused, so the pid must also be
        // running this program as the wrapper of this very Spine id.
        if (platform::runs_this_program(
                pid, platform::command_with_first_positional("_spine-wrapper", args.id, {}))) {
            std::fprintf(stderr, "live boot-spine: the Spine %s is already running (pid %u)\n",
                         args.id.c_str(), pid);
            return 1;
        }
    }
    auto started = spawn_detached_no_inherit(current_exe_path(),
                                             {"_spine-wrapper", args.id, touch}, {});
    if (!started) {
        std::fprintf(stderr, "live boot-spine: could not start the Spine %s: %s\n",
                     args.id.c_str(), started.error().c_str());
        return 1;
    }
    const std::uint32_t pid = started.value();
    // The pid must be the new one, because the record of an earlier Spine may still be there. The
    // wait below goes on while this is false and the process lives, so it ends at registration, at
    // the process's death or after 10 seconds.
    const auto registered = [&] {
        auto info = read_perch_info(args.id);
        return info && info->pid.number() == pid && perch_ready(args.id);
    };
    (void)sleep_while(kSpineRegisterWait, [&] { return !registered() && is_process_alive(pid); });
    std::printf("Spine %s started: pid %u, Touch %s\n", args.id.c_str(), pid, touch.c_str());
    return 0;
}

int handle_spine_wrapper(const cli::SpineWrapper& args) {
    // Touch is started from this same executable, which is what the runs_this_program test in the
    // loop expects.
    return run_spine_loop(args.spine_id, args.touch_id, current_exe_path().string());
}

int handle_touch_wrapper(const cli::TouchWrapper& args) {
    return run_touch_loop(args.spine_id, args.touch_id);
}

}  // namespace rook
