#include "live/wrapper/orphan.h"

#include <charconv>
#include <cstdlib>
#include <thread>
#include <vector>

#include "common/base/escape.h"
#include "common/base/text.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/process/win_spawn.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/records/types.h"
#include "common/tracked/stamp.h"
#include "live/envelopes.h"
#include "live/wrapper/final_words.h"
#include "messaging/send.h"

namespace rook::wrapper {

namespace fs = std::filesystem;

std::chrono::seconds orphan_grace() {
    const char* v = std::getenv("ROOK_TEST_ORPHAN_GRACE_SECS");
    if (v == nullptr || *v == '\0') return kOrphanGrace;
    std::string_view text(v);
    unsigned secs = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
    if (ec != std::errc() || end != text.data() + text.size() || secs > 86400) return kOrphanGrace;
    return std::chrono::seconds(secs);
}

bool self_alive(std::string_view self_id) {
    if (!perch_ready(self_id)) return false;
    const auto record = read_perch_info_written(self_id);
    if (!record) return true;
    const auto& [info, written] = *record;
    // The parent first: the Self's assistant session stays while its
    // listener ends and starts again between polls. Either counts only as
    // the process the record meant, not one given its pid since.
    if (info.parent_pid) return recorded_process_runs(*info.parent_pid, written);
    if (auto pid = info.pid.number()) return recorded_process_runs(*pid, written);
    return true;
}

std::optional<std::string> read_self_session_uuid_from_info(std::string_view self_id) {
    auto info = read_perch_info(self_id);
    if (!info || info->session_id.empty()) return std::nullopt;
    return info->session_id;
}

OrphanFireArgs build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                      std::string_view psyche_id) {
    return {"_echo-commune", "--force", std::string(session_uuid), std::string(self_id),
            std::string(psyche_id)};
}

DispatchOutcome dispatch_orphan_fire(const fs::path& exe, const OrphanFireArgs& args) {
    DispatchOutcome outcome;
    auto captured =
        spawn_capture_no_inherit(exe, std::vector<std::string>(args.begin(), args.end()), {});
    if (!captured) {
        outcome.kind = DispatchOutcome::Kind::SpawnFailed;
        outcome.error = captured.error();
        return outcome;
    }
    outcome.kind = DispatchOutcome::Kind::Captured;
    outcome.exit_code = captured.value().exit_code;
    outcome.stdout_bytes = captured.value().stdout_bytes.size();
    outcome.stderr_bytes = captured.value().stderr_bytes.size();
    return outcome;
}

bool classify_orphan_return(bool still_gone) {
    return still_gone;
}

OrphanRule::Verdict OrphanRule::check() const {
    auto say = [this](const std::string& line) {
        if (log) log(line);
    };
    if (self_alive(self_id)) return Verdict::SelfAlive;

    // The Self signed off while no inner poll was reading the spool: that
    // signoff, not the rule's own, ends this generation.
    if (FinalWords waiting = waiting_final_words(psyche_id, say); waiting.has_signoff) {
        say("init_signoff waiting in the spool of " + psyche_id +
            ": final session with it (no orphan grace)");
        finish(waiting);
        return Verdict::SelfSignedOff;
    }

    // Only a session id of the host's shape reaches the child.
    auto session = read_self_session_uuid_from_info(self_id);
    if (session && !is_uuid_shape(*session)) {
        say("[ECHO-FIRE] orphan-path: Self info.json.session_id " +
            debug_quote(text::cap_chars(*session, 64)) +
            " is not a host session id (not UUID-shaped); skipping echo-commune");
    } else if (session) {
        say("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (no timeout)");
        const DispatchOutcome out =
            dispatch_orphan_fire(exe, build_orphan_fire_args(*session, self_id, psyche_id));
        if (out.kind == DispatchOutcome::Kind::Captured) {
            say("[ECHO-FIRE] orphan-path: exit=" + std::to_string(out.exit_code) +
                " stdout_bytes=" + std::to_string(out.stdout_bytes) +
                " stderr_bytes=" + std::to_string(out.stderr_bytes));
        } else {
            say("[ECHO-FIRE] orphan-path: spawn FAILED: " + out.error);
        }
    } else {
        say("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    }

    say("Self parent session is gone (orphan detected via parent_pid), entering grace period "
        "before INIT_SIGNOFF");
    std::this_thread::sleep_for(grace);

    if (!classify_orphan_return(!self_alive(self_id))) {
        say("Self parent recovered during grace period, continuing normally");
        return Verdict::SelfAlive;
    }
    say("Self parent confirmed gone after grace period, delivering INIT_SIGNOFF");
    // Its session is over: the Self's perch is taken down as a signoff
    // takes it down (its listener, if one is left, ends once `ready` goes),
    // so that no `ready` file outlives it.
    soft_stop_perch(perch_dir(self_id));
    // The last echo commune's brief, and a signoff that came meanwhile.
    FinalWords words = waiting_final_words(psyche_id, say);
    if (!words.has_signoff) {
        words.parts.push_back(
            compose_init_signoff_payload(now_local_rfc3339(), stamp(), std::nullopt));
    }
    finish(words);
    return Verdict::SelfGone;
}

void OrphanRule::finish(const FinalWords& words) const {
    if (!perch_ready(psyche_id)) return;
    try {
        if (final_session) {
            final_session(words.parts);
            mark_final_words_taken(psyche_id, words);
        } else if (words.parts.size() > words.spool_ids.size()) {
            deliver_body_anonymous(psyche_id, words.parts.back());  // the rule's own
        }
    } catch (...) {
        // Nothing of the final session or the send may keep the wrapper
        // from ending.
    }
}

}  // namespace rook::wrapper
