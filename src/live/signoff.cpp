/*
 * Three commands funnel into one path that tells the Psyche, writes the Self's bookkeeping, ends
 * the Self's listener and soft-stops its perch. The id, the HAS_PSYCHE word and the agent's perch
 * record are checked before anything changes, so a command refused there leaves the agent as it
 * was. Past those checks the sequence runs to its end: a lost envelope, a missing session uuid or
 * a failed log append draws a warning and does not stop the steps that end the agent.
 */
#include "live/signoff.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/base/warn.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/home/wrapper_state.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/tracked/info.h"
#include "common/tracked/sessions.h"
#include "common/tracked/stamp.h"
#include "live/envelopes.h"
#include "messaging/send.h"
#include "perches/stop.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// A final commune that did not reach the Psyche is not dropped in silence:
// the caller learns where it did not go and how to record it afterwards.
void warn_message_not_sent(std::string_view self_id, std::string_view psyche_id,
                           std::string_view why) {
    warn("the final commune message was not delivered to " + std::string(psyche_id) + " (" +
         std::string(why) + "); record it with `" +
         rook_command("live amend-signoff " + std::string(self_id)) + "`");
}

}  // namespace

void emit_signoff_trigger(std::string_view self_id, std::string_view psyche_id) {
    auto state = read_wrapper_state(psyche_id);
    // An unreadable state and an empty uuid are treated alike, because the row cannot be keyed
    // without the uuid.
    if (!state || state->session_uuid.empty()) {
        warn("wrapper-state.json missing or empty session_uuid for signoff of " +
             std::string(self_id) + "; sessions.log row skipped");
        // Leaving here also skips the agent info update, whereas a failed append below warns and
        // still goes on to it.
        return;
    }
    if (auto appended = append_session_entry(self_id, state->session_uuid, "signoff"); !appended) {
        warn("sessions log signoff append failed for " + std::string(self_id) + ": " +
             appended.error().display() + " (continuing)");
    }
    (void)bump_tracked_agent_info_here(self_id, "signoff");
}

Status<> signoff_result(std::string_view self_id, bool has_psyche,
                        const std::optional<std::string>& message) {
    // Checked here as well as in run_signoff, since this function is public and derives the Psyche
    // id and the perch directory from the id.
    if (auto valid = validate_agent_id(self_id); !valid) return err(valid.error().display());
    const std::string psyche = psyche_id_for(self_id);

    // A Psyche whose perch is down gets no envelope, no cursor move and no log row; without a
    // message that case passes without a warning.
    if (has_psyche && perch_ready(psyche)) {
        // The provenance of the agent's own project, wherever the command
        // was typed.
        const std::string envelope = compose_init_signoff_payload(
            format_timestamp(), stamp_at(self_project_dir(self_id)), message);
        const SendOutcome sent = send_message(psyche, "", envelope);
        if (sent.route == SendRoute::Failed) {
            warn("the init_signoff for " + psyche +
                 " was lost: no listener took it and the spool insert failed: " + sent.error);
            if (message) warn_message_not_sent(self_id, psyche, "the send failed");
        }
        // Runs whatever the send's outcome was, so a lost envelope still moves the cursor and
        // records the signoff.
        write_last_commune_epoch_now(self_id);
        emit_signoff_trigger(self_id, psyche);
    } else if (message) {
        warn_message_not_sent(self_id, psyche,
                              has_psyche ? "its perch is not up" : "HAS_PSYCHE is no");
    }

    // The Self's listener (`poll <id> ...` of this program, found through
    // the record's and the registry's pids), never the assistant host the
    // record may name, nor this process or its ancestors.
    (void)end_perch_listener(self_id, rookery_dir());
    // The result of ending the listener is dropped above, so a listener that could not be ended
    // does not keep the perch up.
    soft_stop_perch(perch_dir(self_id));
    return ok_status();
}

std::optional<bool> parse_has_psyche(const std::optional<std::string>& word,
                                     std::string_view self_id) {
    // Tests that the record exists, not that the perch is ready: a Psyche that is down still gives
    // true, and signoff_result then warns that its perch is not up if there is a message.
    if (!word) return perch_info_exists(psyche_id_for(self_id));
    std::string lower = *word;
    // The unsigned char parameter matters, as std::tolower is undefined for a negative char other
    // than EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower == "yes" || lower == "true" || lower == "1") return true;
    if (lower == "no" || lower == "false" || lower == "0") return false;
    // An empty word ends here too, unlike an absent one.
    return std::nullopt;
}

namespace {

int run_signoff(const char* command, const std::string& id,
                const std::optional<std::string>& has_psyche_word,
                const std::optional<std::string>& message) {
    if (auto valid = validate_agent_id(id); !valid) {
        std::fprintf(stderr, "%s: %s\n", command, valid.error().display().c_str());
        return 1;
    }
    // Nothing comes back only for a word that was given, since an absent one always yields a bool,
    // so the error text below has a word to print.
    const std::optional<bool> has_psyche = parse_has_psyche(has_psyche_word, id);
    if (!has_psyche) {
        std::fprintf(stderr, "%s: HAS_PSYCHE must be yes, no, true, false, 1 or 0, not '%s'\n",
                     command, has_psyche_word->c_str());
        return 1;
    }
    // signoff_result does not look for the agent itself, so a well-formed but mistyped id has to
    // be stopped here.
    if (!agent_perch_record_exists(id)) {
        std::fprintf(stderr, "%s: no agent '%s': it has no perch and no Psyche perch\n", command,
                     id.c_str());
        return 1;
    }
    if (auto done = signoff_result(id, *has_psyche, message); !done) {
        std::fprintf(stderr, "%s: %s\n", command, done.error().c_str());
        return 1;
    }
    std::printf("Signed off %s%s\n", id.c_str(), *has_psyche ? "" : " (no Psyche)");
    // By now the signoff is done; exit code 1 here means only that the confirmation could not be
    // written out.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int handle_live_signoff(const cli::live::Signoff& args) {
    return run_signoff("signoff", args.id, args.has_psyche, args.message);
}

// This form carries no final commune, so a Psyche that cannot be reached for lack of a ready perch
// causes no warning.
int handle_signoff(const cli::Signoff& args) {
    return run_signoff("signoff", args.id, args.has_psyche, std::nullopt);
}

int handle_stash(const cli::Stash& args) {
    return run_signoff("stash", args.id, args.has_psyche, std::nullopt);
}

}  // namespace rook
