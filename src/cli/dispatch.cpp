/*
 * Turns the process arguments into one handler call and its result into the exit status. run()
 * tries two narrow parsers for hook and send lines first, then the full parser, and hands
 * whichever result it gets to dispatch(). From there std::visit picks the handler by the type held
 * in the command variant, with a second visit for the subcommands of `live`. Refusals are printed
 * here and do not reach a handler.
 */
#include "cli/dispatch.h"

#include <cstdio>

#include "cli/handlers.h"
#include "cli/parse.h"

namespace rook::cli {

namespace {

// Joins several lambdas into one callable. The using line brings each base's operator() into one
// overload set, so std::visit picks the lambda whose parameter type fits the alternative held.
template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
// Lets Overloaded{...} deduce its base types from the lambdas, whose types cannot be written out;
// C++17 needs this guide for an aggregate.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// No catch-all lambda is given, so an alternative added to LiveCommands without a case here fails
// to compile instead of being ignored. The lambdas must share one return type, int.
int dispatch_live(const LiveCommands& command) {
    return std::visit(
        Overloaded{
            [](const live::Start& c) { return handle_live_start(c); },
            [](const live::Stop& c) { return handle_live_stop(c); },
            [](const live::List& c) { return handle_live_list(c); },
            [](const live::Commune& c) { return handle_live_commune(c); },
            [](const live::PulseWait& c) { return handle_live_pulse_wait(c); },
            [](const live::ListPsyches& c) { return handle_live_list_psyches(c); },
            [](const live::PsycheDownload& c) { return handle_live_psyche_download(c); },
            [](const live::ClearPsyche& c) { return handle_live_clear_psyche(c); },
            [](const live::SuppressDrift& c) { return handle_live_suppress_drift(c); },
            [](const live::Revive& c) { return handle_live_revive(c); },
            [](const live::BootSpine& c) { return handle_live_boot_spine(c); },
            [](const live::Signoff& c) { return handle_live_signoff(c); },
            [](const live::AmendSignoff& c) { return handle_live_amend_signoff(c); },
            [](const live::Fork& c) { return handle_live_fork(c); },
            [](const live::PickSpec& c) { return handle_live_pick_spec(c); },
        },
        command);
}

// Live is the one case that calls no handler: it passes its inner variant to dispatch_live(). As
// there, a missing case is a compile error.
int dispatch_command(const Commands& command) {
    return std::visit(
        Overloaded{
            [](const Setup& c) { return handle_setup(c); },
            [](const Poll& c) { return handle_poll(c); },
            [](const Send& c) { return handle_send(c); },
            [](const Ring& c) { return handle_ring(c); },
            [](const List& c) { return handle_list(c); },
            [](const Whoami& c) { return handle_whoami(c); },
            [](const Stop& c) { return handle_stop(c); },
            [](const CleanupSession& c) { return handle_cleanup_session(c); },
            [](const ZanSetup& c) { return handle_zan_setup(c); },
            [](const Reboot& c) { return handle_reboot(c); },
            [](const Signoff& c) { return handle_signoff(c); },
            [](const Stash& c) { return handle_stash(c); },
            [](const Reply& c) { return handle_reply(c); },
            [](const SessionResume& c) { return handle_session_resume(c); },
            [](const PluginSessionStart& c) { return handle_plugin_session_start(c); },
            [](const Live& c) { return dispatch_live(c.command); },
            [](const NewAlarm& c) { return handle_new_alarm(c); },
            [](const VersionRemind& c) { return handle_version_remind(c); },
            [](const HookSubagentStart& c) { return handle_hook_subagent_start(c); },
            [](const HookSubagentStop& c) { return handle_hook_subagent_stop(c); },
            [](const HookStop& c) { return handle_hook_stop(c); },
            [](const PluginUnsetEnv& c) { return handle_plugin_unset_env(c); },
            [](const PluginEndProcesses& c) { return handle_plugin_end_processes(c); },
            [](const ListWorking& c) { return handle_list_working(c); },
            [](const PsycheWrapper& c) { return handle_psyche_wrapper(c); },
            [](const SpineWrapper& c) { return handle_spine_wrapper(c); },
            [](const TouchWrapper& c) { return handle_touch_wrapper(c); },
            [](const HookCheck& c) { return handle_hook_check(c); },
            [](const HookIdle& c) { return handle_hook_idle(c); },
            [](const HookPrompt& c) { return handle_hook_prompt(c); },
            [](const Doctor& c) { return handle_doctor(c); },
            [](const EchoCommune& c) { return handle_echo_commune(c); },
        },
        command);
}

// Writes the bytes by length, so a percent sign in a help text is not read as a format. The flush
// gets the text out before the handler's exit status is returned.
void print(const std::string& text, bool to_stdout) {
    std::FILE* stream = to_stdout ? stdout : stderr;
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

int dispatch(const Cli& cli) {
    // Help counts as a failure here, so it goes to standard error with the usage exit code.
    if (!cli.command) {
        print(help_text({}), false);
        return kUsageExitCode;
    }
    return dispatch_command(*cli.command);
}

int run(const std::vector<std::string>& args) {
    // The two narrow parsers come first and return nothing for a line they do not take, which then
    // falls through to parse_cli(). Whatever they accept bypasses the full parser, so they must
    // agree with it on the resulting record.
    if (auto hook = parse_hook_line(args)) return dispatch(*hook);
    if (auto send = parse_send_line(args)) return dispatch(*send);
    auto parsed = parse_cli(args);
    if (!parsed) {
        const ParseError& e = parsed.error();
        // The error carries its own stream and exit code, so requested texts such as help can go
        // to standard output and refusals to standard error through the same path.
        print(e.rendered, e.to_stdout);
        return e.exit_code;
    }
    return dispatch(parsed.value());
}

}  // namespace rook::cli
