#pragma once
// The orphan rule: the first check of every wrapper iteration. When the Self
// is gone (no `ready` file, or its assistant process ended), the wrapper
// runs a last echo commune for the Self's session and waits for it, waits a
// grace, looks again, and when the Self is still gone soft-stops the Self's
// perch (its session is over: nothing of it is up any more), gives the
// Psyche its final session with an init_signoff envelope and ends. An
// init_signoff the Self sent while the wrapper was busy, found waiting in
// the Psyche's spool, is a real signoff: its final session runs at once,
// with its own words.

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live/wrapper/final_words.h"

namespace rook::wrapper {

inline constexpr std::chrono::seconds kOrphanGrace{5};

// kOrphanGrace, or ROOK_TEST_ORPHAN_GRACE_SECS when set to a whole number
// (tests only).
std::chrono::seconds orphan_grace();

// First look: no `ready` file is gone; else the recorded parent pid decides,
// else a numeric pid; a record without either (or unreadable) is alive. A
// recorded pid counts only while it names the process the record meant
// (recorded_process_runs: it started by the time the record was written).
bool self_alive(std::string_view self_id);

// The Self record's non-empty session_id.
std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id);

using OrphanFireArgs = std::array<std::string, 5>;
// "_echo-commune", "--force", session, self, psyche.
OrphanFireArgs build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                      std::string_view psyche_id);

struct DispatchOutcome {
    enum class Kind { Captured, SpawnFailed };
    Kind kind = Kind::SpawnFailed;
    int exit_code = -1;
    std::size_t stdout_bytes = 0;
    std::size_t stderr_bytes = 0;
    std::string error;  // SpawnFailed only
};

// Runs the child and waits for it without a time-out; only the sizes of its
// outputs are kept.
DispatchOutcome dispatch_orphan_fire(const std::filesystem::path& exe, const OrphanFireArgs& args);

bool classify_orphan_return(bool still_gone);

// What the rule needs of the wrapper.
struct OrphanRule {
    std::string self_id;
    std::string psyche_id;
    std::filesystem::path exe;
    std::function<void(const std::string&)> log;
    // The Psyche's final session, given its words one per part: what waits
    // for it in the Psyche's spool (an init_signoff envelope the Self sent
    // while no inner poll read the spool, commune and echo-commune briefs,
    // among them the rule's own last echo commune), then the rule's own
    // init_signoff envelope unless one was waiting. Run when the Psyche's
    // `ready` file exists; the parts taken from the spool are then marked
    // delivered. The loop ends right after the rule, so nothing of this
    // generation may stay behind in the spool. Unset: the rule's envelope is
    // sent to the Psyche's perch instead.
    std::function<void(const std::vector<std::string>& parts)> final_session;
    std::chrono::seconds grace = orphan_grace();

    enum class Verdict {
        SelfAlive,      // nothing happened (a Self back within the grace included)
        SelfSignedOff,  // a signoff waited in the spool: its final session ran
        SelfGone,       // confirmed gone: the Psyche got its final session
    };
    Verdict check() const;

    // True when the loop must end (the Self signed off or is gone).
    bool check_orphan() const { return check() != Verdict::SelfAlive; }

  private:
    void finish(const FinalWords& words) const;
};

}  // namespace rook::wrapper
