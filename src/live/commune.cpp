/*
 * Carries a message from a Self to its Psyche and reports how far it got. handle_live_commune
 * settles the id, reads the body from standard input and turns the outcome into one printed line
 * and an exit status; commune_result does the checks, wraps the body and picks the route. The
 * route depends on whether the Psyche is live, merely has a perch, or has neither. The Self's own
 * records are touched last, after the envelope has been pushed or spooled.
 */
#include "live/commune.h"

#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/handlers.h"
#include "common/base/text.h"
#include "common/home/agent_ids.h"
#include "common/home/atomic_write.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/id_validate.h"
#include "common/records/time.h"
#include "common/spool/spool.h"
#include "common/tracked/stamp.h"
#include "live/addressed.h"
#include "live/envelopes.h"
#include "messaging/send.h"
#include "platform/file_io.h"

namespace rook {

namespace fs = std::filesystem;

Result<CommuneOutcome> commune_result(std::string_view self_id, std::string_view body) {
    if (auto valid = validate_agent_id(self_id); !valid) return err(valid.error().display());
    const std::string_view trimmed = text::trim(body);
    if (trimmed.empty()) return err(std::string(kEmptyCommuneBody));

    const std::string psyche = psyche_id_for(self_id);
    // The stamp is taken before the Psyche is looked at.
    const std::string envelope = commune_envelope(format_timestamp(), stamp(), trimmed);

    // Both flags start false, which is the outcome for a Psyche that is down; only the live branch
    // sets them.
    CommuneOutcome outcome{psyche, false, false};
    if (perch_liveness(psyche)) {
        const SendOutcome sent = send_message(psyche, "", envelope);
        if (sent.route == SendRoute::Failed) {
            return err("commune for " + psyche +
                       " was neither delivered nor spooled: " + sent.error);
        }
        // True for each route but Failed, so a live Psyche whose listener did not take the
        // envelope gives delivered_live true and pushed false.
        outcome.delivered_live = true;
        outcome.pushed = sent.route == SendRoute::Pushed;
    } else if (perch_info_exists(psyche)) {
        if (auto spooled = spool_message(psyche, "", envelope, rookery_dir()); !spooled) {
            return err("commune for " + psyche + " could not be spooled: " + spooled.error());
        }
    } else {
        return err("NO_PERCH:" + psyche + " has no perch (start a live session first)");
    }

    // Every failure has returned by now. Moving the cursor earlier would record a commune that was
    // never stored.
    write_last_commune_epoch_now(self_id);
    agent_ids::bump(fs::path(agent_ids::kAgentIdsFile), self_id, agent_ids::BumpEvent::Commune);
    return outcome;
}

int handle_live_commune(const cli::live::Commune& args) {
    // Resolved before standard input is read, so a bad id is refused without waiting for a body.
    // addressed_self has printed the reason.
    const auto self = addressed_self("commune", "SELF_ID", args.self_id);
    if (!self) return 1;
    const std::string& id = *self;
    auto body = platform::read_standard_input_to_end();
    if (!body) {
        std::fprintf(stderr, "commune: cannot read the message body from standard input: %s\n",
                     body.error().message().c_str());
        return 1;
    }
    auto outcome = commune_result(id, body.value());
    if (!outcome) {
        std::fprintf(stderr, "%s\n", outcome.error().c_str());
        return 1;
    }
    const CommuneOutcome& o = outcome.value();
    // `pushed` is tested first because a pushed commune has delivered_live set as well; the other
    // order would report it as spooled.
    if (o.pushed) {
        std::printf("Commune pushed to %s\n", o.psyche_id.c_str());
    } else if (o.delivered_live) {
        std::printf("Commune spooled for %s (its listener did not take it)\n", o.psyche_id.c_str());
    } else {
        std::printf("Commune spooled for %s (the Psyche is down)\n", o.psyche_id.c_str());
    }
    // A failed flush gives exit status 1 even though the commune is already stored by then.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace rook
