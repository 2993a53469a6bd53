#pragma once
// Launching a live agent: the psyche wrapper started as a detached child for
// a Self id, its pid recorded, the boot bookkeeping of the Psyche's new
// session in the tracked store, and the launch recorded in the project's
// agent-id file. `live start` and `live revive` share it; `live fork` runs it
// for the new id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/home/agent_ids.h"
#include "live/final_save.h"
#include "platform/file_lock.h"
#include "platform/result.h"

namespace rook {

inline constexpr std::uint64_t kDefaultPulsePeriod = 1200;  // seconds


// "<self id>-psyche-<gen>-<HH>-<MM>" with the local hour and minute of `epoch`.
std::string psyche_session_name(std::string_view self_id, std::uint32_t generation,
                                std::int64_t epoch);

// How long the boot step waits for the wrapper to publish its session:
// `reads` reads with `pause` between two of them. The warning always names
// the fixed budget of 2000 ms.
struct BootWait {
    int reads = 8;
    std::chrono::milliseconds pause{250};
};

// The boot bookkeeping after a spawn: seals the Self's sessions log under the
// generation of the psyche status file (1 when it cannot be read), waits for
// the wrapper-state of that generation with a session uuid, then appends the
// "boot" row and refreshes the tracked agent info, committing it at once
// (whatever the first run does). A state left by another generation is not
// taken for the new session. Failures are warnings on standard error.
void emit_boot_trigger_after_spawn(std::string_view self_id, std::string_view psyche_id,
                                   const BootWait& wait = {});

// Copies a non-empty `source` to `file_name` in `dest_dir` (created when
// missing), then empties the source. Silent; a failed copy leaves the source
// as it was. A symbolic link in place of either file is not written through.
void relocate_log_file(const std::filesystem::path& source, const std::filesystem::path& dest_dir,
                       const std::string& file_name);

// What a launch of a Self writes in the Self's perch.
struct SelfClaim {
    bool record = false;      // write the perch's record as a live agent's
    std::uint32_t owner = 0;  // the session the record names as its owner
    // The session id a written record keeps; chosen afresh when absent.
    std::optional<std::string> session_id;
};

// What a launch of `self_id` from the session whose host process is
// `caller` does with the Self perch. When the perch is down, has no usable
// record, or its owner (the session it records, else its numeric pid) is
// gone or unknown, the caller's session takes it: its pid, ROOK_SESSION_ID
// and working directory are recorded. When the owner is the caller, or a
// process the caller runs within (the shell that set the perch up, running
// this command through `timeout` or a script), the perch stays that
// owner's, and its record, when it is not a live agent's yet (`rook setup`
// made it), is written again as one with the same owner and session id; an
// assistant session started within the owner's shell takes it over. An
// error, the text to show, when another session that still runs owns it.
Result<SelfClaim> claim_self_perch(std::string_view self_id, std::uint32_t caller);

// The lock file in an id's perch directory that lets one launch of the id
// run at a time (`live start`, `revive` and `fork` of a Self, `boot-spine`
// of a Spine). The lock is held until the returned object goes; the error,
// the text to show, says when another launch holds it.
inline constexpr std::string_view kLaunchLockName = ".launch.lock";
Result<platform::FileLock> take_launch_lock(std::string_view id);

struct LaunchRequest {
    std::string self_id;  // already validated
    std::uint64_t period = kDefaultPulsePeriod;
    std::filesystem::path wrapper_program;  // started as `<program> _psyche-wrapper ...`
    agent_ids::BumpEvent event = agent_ids::BumpEvent::Start;
    std::filesystem::path agent_ids_file;  // the project's LIVE_AGENT_IDS.json
    BootWait boot_wait{};
    // How long the launch waits, after the boot step, for the outcome of the
    // wrapper's first run; zero: it does not wait.
    std::chrono::milliseconds first_run_wait{0};
};

// The wait of `live start` and `live revive` for the first run's outcome.
inline constexpr std::chrono::milliseconds kFirstRunWait{20000};

struct Launched {
    std::uint32_t pid = 0;
    std::uint32_t generation = 0;
    std::string session_name;
    // The first run's outcome when it was known within first_run_wait.
    std::optional<bool> first_run_ok;
    // Where the previous wrapper's log was moved.
    MovedLog moved_log;
};

// The launch, in order: next generation, status file, old wrapper log moved
// to status/logs, Self perch (claim_self_perch), Psyche perch, spawn, pid
// file and Psyche record, boot step, agent-id bump, the wait for the first
// run's outcome. Refused (with the text
// to show) while a wrapper of the id runs, while another running session
// owns the Self, or when the spawn fails (the Psyche perch is then
// soft-stopped).
Result<Launched> launch_live_agent(const LaunchRequest& request);

// The period of a launch: the one given, else the one the agent's last
// generation ran with (its psyche status file), else kDefaultPulsePeriod.
std::uint64_t launch_period(std::string_view self_id, std::optional<std::uint64_t> given);

// "<command>: running as root: ...; nothing was started" when no Psyche can
// run for this user (psyche_user_refusal): the launches refuse before they
// touch anything.
Status<> refuse_psyche_user(std::string_view command);

// The Start or Revive handler's work with this program as the wrapper:
// validation, revive's ending of a running wrapper, the launch and its
// report on standard output. Returns the exit code.
int run_live_launch(const std::string& id, std::optional<std::uint64_t> period,
                    agent_ids::BumpEvent event);
// The same after the checks, for a caller that has validated the id and
// the period and holds the id's launch lock (take_launch_lock).
int run_live_launch_locked(const std::string& id, std::optional<std::uint64_t> period,
                           agent_ids::BumpEvent event);

}  // namespace rook
