#pragma once
// One entry point per command. The dispatcher calls the entry point of the
// parsed command; its return value is the process exit status. Each serving
// module defines its own entry points; src/cli/unavailable.cpp holds a
// stand-in for every entry point whose module is not part of this build.

#include "cli/commands.h"

namespace rook {

// Top-level commands (`live` is dispatched to its subcommands below).
int handle_setup(const cli::Setup& args);
int handle_poll(const cli::Poll& args);
int handle_send(const cli::Send& args);  // send, deliver
int handle_ring(const cli::Ring& args);  // ring, ask
int handle_list(const cli::List& args);
int handle_whoami(const cli::Whoami& args);
int handle_stop(const cli::Stop& args);
int handle_cleanup_session(const cli::CleanupSession& args);
int handle_zan_setup(const cli::ZanSetup& args);
int handle_reboot(const cli::Reboot& args);
int handle_signoff(const cli::Signoff& args);
int handle_stash(const cli::Stash& args);
int handle_reply(const cli::Reply& args);
int handle_session_resume(const cli::SessionResume& args);
int handle_plugin_session_start(const cli::PluginSessionStart& args);
int handle_new_alarm(const cli::NewAlarm& args);
int handle_version_remind(const cli::VersionRemind& args);
int handle_hook_subagent_start(const cli::HookSubagentStart& args);
int handle_hook_subagent_stop(const cli::HookSubagentStop& args);
int handle_hook_stop(const cli::HookStop& args);
int handle_plugin_unset_env(const cli::PluginUnsetEnv& args);
int handle_plugin_end_processes(const cli::PluginEndProcesses& args);
int handle_list_working(const cli::ListWorking& args);
int handle_psyche_wrapper(const cli::PsycheWrapper& args);
int handle_spine_wrapper(const cli::SpineWrapper& args);
int handle_touch_wrapper(const cli::TouchWrapper& args);
int handle_hook_check(const cli::HookCheck& args);
int handle_hook_idle(const cli::HookIdle& args);
int handle_hook_prompt(const cli::HookPrompt& args);
int handle_doctor(const cli::Doctor& args);
int handle_echo_commune(const cli::EchoCommune& args);

// Subcommands of `live`.
int handle_live_start(const cli::live::Start& args);
int handle_live_stop(const cli::live::Stop& args);
int handle_live_list(const cli::live::List& args);
int handle_live_commune(const cli::live::Commune& args);
int handle_live_pulse_wait(const cli::live::PulseWait& args);
int handle_live_list_psyches(const cli::live::ListPsyches& args);
int handle_live_psyche_download(const cli::live::PsycheDownload& args);
int handle_live_clear_psyche(const cli::live::ClearPsyche& args);
int handle_live_suppress_drift(const cli::live::SuppressDrift& args);
int handle_live_revive(const cli::live::Revive& args);
int handle_live_boot_spine(const cli::live::BootSpine& args);
int handle_live_signoff(const cli::live::Signoff& args);
int handle_live_amend_signoff(const cli::live::AmendSignoff& args);
int handle_live_fork(const cli::live::Fork& args);
int handle_live_pick_spec(const cli::live::PickSpec& args);

}  // namespace rook
