// Stand-ins for the entry points whose serving module is not part of this
// build: each says so on standard error and fails. A module that implements
// an entry point removes its line here.

#include <cstdio>

#include "cli/handlers.h"

namespace rook {

namespace {
int not_available(const char* command) {
    std::fprintf(stderr, "rook: '%s' is not available in this build\n", command);
    return 1;
}
}  // namespace

// clang-format off
int handle_zan_setup(const cli::ZanSetup&) { return not_available("zan-setup"); }
int handle_signoff(const cli::Signoff&) { return not_available("signoff"); }
int handle_stash(const cli::Stash&) { return not_available("stash"); }
int handle_session_resume(const cli::SessionResume&) { return not_available("session-resume"); }
int handle_plugin_session_start(const cli::PluginSessionStart&) { return not_available("plugin-session-start"); }
int handle_hook_subagent_start(const cli::HookSubagentStart&) { return not_available("hook-subagent-start"); }
int handle_hook_subagent_stop(const cli::HookSubagentStop&) { return not_available("hook-subagent-stop"); }
int handle_spine_wrapper(const cli::SpineWrapper&) { return not_available("_spine-wrapper"); }
int handle_touch_wrapper(const cli::TouchWrapper&) { return not_available("_touch-wrapper"); }
int handle_live_start(const cli::live::Start&) { return not_available("live start"); }
int handle_live_stop(const cli::live::Stop&) { return not_available("live stop"); }
int handle_live_list(const cli::live::List&) { return not_available("live list"); }
int handle_live_commune(const cli::live::Commune&) { return not_available("live commune"); }
int handle_live_pulse_wait(const cli::live::PulseWait&) { return not_available("live pulse-wait"); }
int handle_live_list_psyches(const cli::live::ListPsyches&) { return not_available("live list-psyches"); }
int handle_live_clear_psyche(const cli::live::ClearPsyche&) { return not_available("live clear-psyche"); }
int handle_live_revive(const cli::live::Revive&) { return not_available("live revive"); }
int handle_live_boot_spine(const cli::live::BootSpine&) { return not_available("live boot-spine"); }
int handle_live_signoff(const cli::live::Signoff&) { return not_available("live signoff"); }
int handle_live_fork(const cli::live::Fork&) { return not_available("live fork"); }
int handle_live_pick_spec(const cli::live::PickSpec&) { return not_available("live pick-spec"); }
// clang-format on

}  // namespace rook
