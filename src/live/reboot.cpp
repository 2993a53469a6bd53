// `reboot`: restarting an agent. A live agent (named by its Self id or its
// Psyche's perch id) is revived exactly as `live revive <self id>` revives
// it: its psyche wrapper ended and launched again. A listener perch is
// restarted by running its listener again in the session that owns it,
// which this command cannot do from outside; it names that command. As
// root (no Psyche can run) it refuses at once.

#include <cstdio>
#include <filesystem>
#include <string>

#include "cli/commands.h"
#include "common/base/warn.h"
#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/psyche_user.h"
#include "common/records/types.h"
#include "common/transport/registry.h"
#include "live/launch.h"
#include "messaging/send.h"
#include "messaging/whoami.h"

namespace rook {

namespace fs = std::filesystem;

namespace {

// The Self id of a live agent that `id` names (the Self itself or its
// Psyche's perch); nothing when `id` is no live agent. A live agent has a
// Self perch in the state live, a Psyche perch record or a psyche status
// file.
std::optional<std::string> live_self_of(const std::string& id) {
    auto info = read_perch_info(id);
    if (info && info->state == PerchState::Psyche) {
        if (auto self = self_id_of_psyche(id)) return self;
    }
    if (info && info->state == PerchState::Live) return id;
    const std::string psyche = psyche_id_for(id);
    if (check_cli_perch_id("ID", psyche) && perch_info_exists(psyche)) return id;
    std::error_code ec;
    if (fs::exists(status_dir() / (id + ".json"), ec)) return id;
    return std::nullopt;
}

}  // namespace

int handle_reboot(const cli::Reboot& args) {
    // No Psyche can run for this user, so no live agent can be revived, and
    // a listener perch is never rebooted here: refused before anything of
    // the home tree is looked at (or created).
    if (auto refusal = psyche_user_refusal()) {
        std::fprintf(stderr,
                     "reboot: %s; nothing was rebooted (a listener perch restarts with `%s` in "
                     "its session)\n",
                     refusal->c_str(), rook_command("poll <id>").c_str());
        return 1;
    }
    std::optional<std::string> id = args.id;
    if (!id) {
        id = whoami_perch();
        if (!id) {
            std::fprintf(stderr, "reboot: no perch belongs to this session; give an ID\n");
            return 1;
        }
    }
    if (auto ok = check_cli_perch_id("ID", *id); !ok) {
        std::fprintf(stderr, "reboot: %s\n", ok.error().c_str());
        return 1;
    }
    if (auto self = live_self_of(*id)) {
        return run_live_launch(*self, std::nullopt, agent_ids::BumpEvent::Revive);
    }
    if (!perch_info_exists(*id) && !existing_registry_row(*id, rookery_dir())) {
        std::fprintf(stderr, "reboot: no perch '%s'\n", id->c_str());
        return 1;
    }
    std::fprintf(stderr,
                 "reboot: '%s' is no live agent and cannot be rebooted; restart its listener "
                 "with `%s`\n",
                 id->c_str(), rook_command("poll " + *id).c_str());
    return 1;
}

}  // namespace rook
