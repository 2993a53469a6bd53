/*
 * Carries out the commands that stop, list and clean up live agents from outside their session.
 * Stopping everything and listing the psyches both start from Self ids cut out of pid file names
 * and add ids taken from perch records, so an agent that left just one of these traces is still
 * found. The take-down itself is one function that returns what it ended, and the console report
 * is built around it. Clearing refuses while a wrapper runs, so an agent has to be stopped before
 * its psyche state can be cleared.
 */
#include "live/maintenance.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "common/base/warn.h"
#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/home/list_filter.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "live/addressed.h"
#include "live/context/status.h"
#include "live/wrapper_process.h"
#include "perches/perch_list.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// A pid file name is this prefix, the Self id and the suffix, so `.psyche-wrapper-ada.pid` stands
// for the Self `ada`. Both parts must stay in step with the name under which the pid files are
// written, or the scan finds none of them.
constexpr std::string_view kPidFilePrefix = ".psyche-wrapper-";
constexpr std::string_view kPidFileSuffix = ".pid";

// Removes one file; a file that is not there is no error. Counts the files
// removed in `removed`.
bool remove_if_present(const fs::path& path, std::string& failure, int& removed) {
    std::error_code ec;
    const bool gone = fs::remove(path, ec);
    // A missing file normally makes fs::remove return false with a clear error code; this test
    // also lets an explicit not-found code pass as success.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        failure = path.string() + ": " + ec.message();
        return false;
    }
    if (gone) ++removed;
    return true;
}

// The Selves named by wrapper pid files in the rookery (valid ids only).
std::set<std::string> selves_with_pid_files() {
    std::set<std::string> selves;
    std::error_code ec;
    // The error code overloads keep an unreadable directory from throwing: the loop ends and the
    // ids gathered so far are returned.
    for (fs::directory_iterator it(rookery_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kPidFilePrefix) || !name.ends_with(kPidFileSuffix)) continue;
        // For `.psyche-wrapper-ada.pid` (23 characters) this takes 23 - 16 - 4 = 3 characters from
        // position 16, which is `ada`. The length cannot wrap below zero, because the prefix ends
        // in '-' and the suffix has none, so the two cannot overlap in a short name.
        std::string self = name.substr(kPidFilePrefix.size(),
                                       name.size() - kPidFilePrefix.size() - kPidFileSuffix.size());
        if (validate_agent_id(self)) selves.insert(std::move(self));
    }
    return selves;
}

// Stops one live agent: its psyche wrapper with the wrapper's process group
// (the pid file only as a checked hint; the file goes), then the soft stop
// of the Psyche and Self perches, whose listeners leave once their `ready`
// file is gone. Prints "Stopped <id>" and what it ended, or that the agent
// was not running; 1 when a wrapper survived.
int stop_live_agent(const std::string& self) {
    // Read before the take-down, which removes the very `ready` files this asks about; afterwards
    // the two "no wrapper" messages could not be told apart.
    const bool was_up = perch_ready(self) || perch_ready(psyche_id_for(self));
    const EndWrapperResult ended = take_live_agent_down(self);
    if (ended.left_run) print_left_run_ended(self, *ended.left_run);
    for (std::uint64_t pid : ended.survived) {
        std::fprintf(stderr, "live stop: the psyche wrapper of '%s' (pid %llu) did not end\n",
                     self.c_str(), static_cast<unsigned long long>(pid));
    }
    if (ended.ended.empty() && ended.survived.empty()) {
        if (was_up) {
            std::printf("Stopped %s: took its perches down (no psyche wrapper was running)\n",
                        self.c_str());
        } else {
            std::printf(
                "%s was not running: no psyche wrapper, and its perches were already "
                "down\n",
                self.c_str());
        }
    } else if (ended.ended.empty()) {
        std::printf("Stopped %s\n", self.c_str());
    } else {
        std::string pids;
        for (std::uint64_t pid : ended.ended)
            pids += (pids.empty() ? "" : ", ") + std::to_string(pid);
        std::printf("Stopped %s (psyche wrapper %s ended)\n", self.c_str(), pids.c_str());
    }
    std::fflush(stdout);
    // Only a surviving wrapper is a failure, so stopping an agent that was not running still
    // returns 0.
    return ended.survived.empty() ? 0 : 1;
}

// Whether anything of a live agent is known for `self`: a perch record of
// the Self or its Psyche, a wrapper pid file or a running wrapper.
bool knows_live_agent(const std::string& self) {
    std::error_code ec;
    return perch_info_exists(self) || perch_info_exists(psyche_id_for(self)) ||
           fs::exists(psyche_wrapper_pid_file(self), ec) || psyche_wrapper_running(self);
}

}  // namespace

// The result describes the wrapper alone. Nothing about the two perches comes back, so a caller
// that wants to report on them must look before calling.
EndWrapperResult take_live_agent_down(const std::string& self) {
    EndWrapperResult ended = end_psyche_wrapper(self);
    soft_stop_perch(perch_dir(psyche_id_for(self)));
    soft_stop_perch(perch_dir(self));
    return ended;
}

int handle_live_stop(const cli::live::Stop& args) {
    // Checked before anything is touched, which keeps the promise in the message. Giving neither
    // is allowed: addressed_self then receives an empty id.
    if (args.id && args.all) {
        std::fprintf(stderr,
                     "live stop: give either an ID or --all, not both; nothing was stopped\n");
        return 2;
    }
    if (args.all) {
        std::set<std::string> selves = selves_with_pid_files();
        // The set merges an agent found both by pid file and by perch, so it is stopped once. All
        // ids are collected before the first stop, so the take-downs do not change the directories
        // while they are being read.
        for (const auto& [id, info] : enumerate_perches()) {
            if (info.state == PerchState::Live && validate_agent_id(id)) selves.insert(id);
        }
        int code = 0;
        // A failure does not end the loop: the other agents are still stopped and the code stays
        // 1. With no agents found nothing is printed and the code is 0.
        for (const std::string& self : selves) {
            if (stop_live_agent(self) != 0) code = 1;
        }
        return code;
    }
    auto self = addressed_self("live stop", "ID", args.id);
    if (!self) return 1;
    // An id without any trace is an error, while a known agent that is already down goes on to
    // stop_live_agent and gets its "was not running" report.
    if (!knows_live_agent(*self)) {
        std::fprintf(stderr, "live stop: no live agent '%s'\n", self->c_str());
        return 1;
    }
    return stop_live_agent(*self);
}

std::vector<PsycheProcess> list_psyche_processes() {
    std::set<std::string> selves = selves_with_pid_files();
    for (const auto& [id, info] : enumerate_perches()) {
        if (info.state != PerchState::Psyche) continue;
        // Psyche ids are mapped back to their Self, so both sources use the same key and an agent
        // appears once.
        auto self = self_id_of_psyche(id);
        if (self && validate_agent_id(*self)) selves.insert(std::move(*self));
    }
    std::vector<PsycheProcess> out;
    for (const std::string& self : selves) {
        PsycheProcess p;
        p.psyche_id = psyche_id_for(self);
        const auto running = find_psyche_wrappers(self);
        p.running = !running.empty();
        // A process that was found wins over the pid file, and of several the first is shown. For
        // a stopped entry the pid is just what the file last recorded, or nothing.
        p.pid = p.running ? std::optional<std::uint64_t>(running.front())
                          : read_psyche_wrapper_pid(self);
        out.push_back(std::move(p));
    }
    return out;
}

// Gives for example `ada-psyche pid=412 running`, or `ada-psyche pid=- stopped` when no pid is
// known.
std::string psyche_process_line(const PsycheProcess& p) {
    return p.psyche_id + " pid=" + (p.pid ? std::to_string(*p.pid) : std::string("-")) + " " +
           (p.running ? "running" : "stopped");
}

void sleep_seconds(std::uint64_t seconds) {
    // In steps of a day at most, so that no duration overflows.
    constexpr std::uint64_t kStep = 86400;
    // 200000 seconds become steps of 86400, 86400 and 27200; zero returns at once.
    while (seconds > 0) {
        const std::uint64_t step = std::min(seconds, kStep);
        struct timespec want {};
        want.tv_sec = static_cast<time_t>(step);
        // When a signal interrupts nanosleep it stores the unslept rest here, and the retry waits
        // for that rest instead of the full step. Any other error ends the step, whose seconds
        // then count as slept.
        struct timespec left {};
        while (::nanosleep(&want, &left) != 0 && errno == EINTR) want = left;
        seconds -= step;
    }
}

int handle_live_list(const cli::live::List& args) {
    PerchListOptions options{list_mode_from_flags(args.all, args.offline), args.here, args.verbose};
    return print_perch_list("live list", options, [](std::string_view, const InfoJson& info) {
        return info.state == PerchState::Live;
    });
}

int handle_live_pulse_wait(const cli::live::PulseWait& args) {
    sleep_seconds(args.seconds);
    std::printf("PULSE_TRIGGER\n");
    // printf may only fill the buffer, so the flush is what brings out the line and reveals a
    // failed write.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int handle_live_list_psyches(const cli::live::ListPsyches&) {
    for (const PsycheProcess& p : list_psyche_processes()) {
        std::printf("%s\n", psyche_process_line(p).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

int handle_live_clear_psyche(const cli::live::ClearPsyche& args) {
    auto self = addressed_self("clear-psyche", "SELF_ID", args.self_id);
    if (!self) return 1;
    // This asks for running processes and not for the pid file, so a file left by a dead wrapper
    // does not block the clearing that would remove it.
    if (const auto running = find_psyche_wrappers(*self); !running.empty()) {
        std::fprintf(stderr,
                     "clear-psyche: the psyche wrapper of '%s' is running (pid %llu); stop it "
                     "first with `%s`\n",
                     self->c_str(), static_cast<unsigned long long>(running.front()),
                     rook_command("live stop " + *self).c_str());
        return 1;
    }
    const std::string psyche = psyche_id_for(*self);
    std::string failure;
    int removed = 0;
    // In the next two lines the removal stands before `&& ok`, so the short circuit cannot skip it
    // and all three files are tried. If several fail, `failure` names the last one.
    bool ok = remove_if_present(psyche_status_path(*self), failure, removed);
    ok = remove_if_present(wrapper_state_path(psyche), failure, removed) && ok;
    ok = remove_if_present(psyche_wrapper_pid_file(*self), failure, removed) && ok;
    if (!ok) {
        std::fprintf(stderr, "clear-psyche: cannot remove %s\n", failure.c_str());
        return 1;
    }
    // Nothing removed is an error only when the agent has no perch record either; a known agent
    // that was already clear succeeds.
    if (removed == 0) {
        if (!agent_perch_record_exists(*self)) {
            std::fprintf(stderr, "clear-psyche: no agent '%s': it has no perch and no psyche state\n",
                         self->c_str());
            return 1;
        }
        std::printf("No psyche state to clear for %s\n", self->c_str());
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    std::printf("Cleared psyche state of %s\n", self->c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
