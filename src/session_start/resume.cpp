#include "session_start/resume.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>

#include "cli/handlers.h"
#include "common/base/join.h"
#include "common/home/agent_ids.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/process/process.h"
#include "common/records/compact_record.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "common/transport/perch_lookup.h"
#include "common/transport/running_listener.h"
#include "hooks/hook_input.h"
#include "hooks/hooks.h"
#include "live/context/payload.h"
#include "platform/file_text.h"
#include "platform/process_tree.h"

namespace rook::resume {

namespace fs = std::filesystem;

namespace {


void print(const std::string& text) {
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

bool listener_up(std::string_view id) {
    return running_home_listener(id, rookery_dir()).has_value();
}

bool started_in_this_session(std::uint32_t listener_pid) {
    const auto host = get_parent_pid();
    const auto its_host = platform::find_host_ancestor(listener_pid);
    return host && its_host && *host == *its_host;
}

namespace {

// How a session listens: the host's Monitor tool hands each line of a
// streaming command to the session as it is printed. It has no option to
// keep a command running: it ends it when its time-out passes (at most
// 600000 ms), and the command is then run again.
constexpr std::string_view kMonitorAdvice =
    "run this with the Monitor tool (description \u00ab tyx event \u00bb, timeout_ms 600000, "
    "the longest it allows: it ends the command after 10 minutes, so run it again then)";

}  // namespace

std::string listener_block(std::string_view id) {
    return replace_all(
        "<rook-active-perch id=\"{}\" live=\"false\">\n"
        "You have an active rook listener running as \"{}\".\n"
        "\n"
        "Key commands:\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <rook_messages> XML "
        "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ROOK "
        "send <sender> {}.\n"
        "- Send messages: $ROOK deliver <target> {} or $ROOK send <target> {}\n"
        "- List active agents: $ROOK list\n"
        "- Stop listening: /tyx:force-stop {}\n"
        "\n"
        "DO NOT run /tyx:listen -- your listener is already active.\n"
        "</rook-active-perch>\n",
        "{}", id);
}

std::string hook_perch_block(std::string_view id) {
    return replace_all(
        "<rook-active-perch id=\"{}\" live=\"false\">\n"
        "Your rook perch is \"{}\". No listener runs for it: messages sent to it wait in its "
        "spool, and the hooks show them to you as a <rook_messages> block before your next "
        "prompt or tool call. Reply with $ROOK send <sender> {}.\n"
        "\n"
        "To have messages pushed as they arrive while you are idle, " +
            std::string(kMonitorAdvice) +
            ":\n"
            "$ROOK poll {} listen\n"
            "Never run it from the Bash tool without --once: it does not end there.\n"
            "\n"
            "Key commands:\n"
            "- Send messages: $ROOK deliver <target> {} or $ROOK send <target> {}\n"
            "- List active agents: $ROOK list\n"
            "- Stop the perch (the hooks then no longer show its messages): /tyx:force-stop {}\n"
            "</rook-active-perch>\n",
        "{}", id);
}

std::string stopped_listener_block(std::string_view id) {
    return replace_all(
        "<rook-stopped-perch id=\"{}\" live=\"false\">\n"
        "Your rook perch \"{}\" is down: no listener runs for it and the hooks do not show its "
        "messages; messages sent to it wait in its spool.\n"
        "\n"
        "To receive them again, set it up again (the hooks then show them before each prompt "
        "and tool call):\n"
        "$ROOK setup {}\n"
        "and to have them pushed as they arrive, " +
            std::string(kMonitorAdvice) +
            ":\n"
            "$ROOK poll {} listen\n"
            "</rook-stopped-perch>\n",
        "{}", id);
}

namespace {

// Where a listener that is not this session's runs, as far as /proc tells:
// under another assistant session (its host process), else beside its
// parent, named (a shell, or pid 1 for one left running by a shell that
// ended, such as a background command of this session's Bash tool).
std::string listener_origin(std::uint32_t pid) {
    if (const auto host = platform::find_host_ancestor(pid)) {
        const auto entry = platform::read_proc_entry(*host);
        if (entry && platform::entry_name_starts_with(*entry, "claude")) {
            return ", under another assistant session (its host process is pid " +
                   std::to_string(*host) + ")";
        }
    }
    const auto self = platform::read_proc_entry(pid);
    if (!self) return "";
    std::string origin = ", whose parent is pid " + std::to_string(self->ppid);
    if (const auto parent = platform::read_proc_entry(self->ppid); parent && !parent->comm.empty()) {
        origin += " (" + parent->comm + ")";
    }
    if (self->ppid == 1) {
        origin += ", left running by a shell that ended (such as a background command of the "
                  "Bash tool)";
    }
    return origin;
}

// What a session must know of a listener that runs for its perch but was
// started elsewhere: that it takes the messages where it runs, and how to
// have them here.
std::string listener_elsewhere_text(std::string_view id, std::uint32_t pid,
                                    std::string_view poll_options) {
    return replace_all(
        "A listener for it runs, but it is not this session's Monitor listener: pid " +
            std::to_string(pid) + listener_origin(pid) +
            ". It takes the messages sent to \"{}\" "
            "and prints them where it runs, so they reach you neither as EVENT lines nor "
            "through the hooks.\n"
            "\n"
            "To receive them here, " +
            std::string(kMonitorAdvice) + ":\n$ROOK poll {} " + std::string(poll_options) +
            "\n"
            "The newest listener takes the perch's messages from then on; the other one keeps "
            "running until it is ended where it runs.\n",
        "{}", id);
}

}  // namespace

std::string elsewhere_listener_block(std::string_view id, std::uint32_t pid) {
    return replace_all(
               "<rook-active-perch id=\"{}\" live=\"false\">\n"
               "Your rook perch is \"{}\". ",
               "{}", id) +
           listener_elsewhere_text(id, pid, "listen") +
           replace_all(
               "\n"
               "Key commands:\n"
               "- Send messages: $ROOK deliver <target> {} or $ROOK send <target> {}\n"
               "- List active agents: $ROOK list\n"
               "- Stop the perch and its listener: /tyx:force-stop {}\n"
               "</rook-active-perch>\n",
               "{}", id);
}

std::string elsewhere_listener_warning(std::string_view id, std::uint32_t pid) {
    return replace_all("<rook_listener_elsewhere id=\"{}\">\nYour live perch \"{}\" exists. ", "{}",
                       id) +
           listener_elsewhere_text(id, pid, "listen --live") + "</rook_listener_elsewhere>\n";
}

std::string perch_block(std::string_view id) {
    if (auto running = running_home_listener(id, rookery_dir())) {
        if (!started_in_this_session(running->pid)) {
            return elsewhere_listener_block(id, running->pid);
        }
        return listener_block(id);
    }
    return perch_ready(id) ? hook_perch_block(id) : stopped_listener_block(id);
}

std::string live_block(std::string_view id, bool listening) {
    return replace_all(
        "<rook-active-perch id=\"{}\" live=\"true\">\n"
        "You have an active live agent session running as \"{}\".\n"
        "\n"
        "You are Self. Your Psyche ({}-psyche) monitors you in the background.\n"
        "\n"
        "Key commands:\n"
        "- Send context updates: /tyx:commune (canonical \u2014 Write tool to "
        ".claude/{}-commune.md "
        "per the skill)\n"
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <rook_messages> XML "
        "(PreToolUse hook). Bash + --once fallback also supported. Process and reply with $ROOK "
        "send <sender> {}.\n"
        "- Send messages: $ROOK deliver <target> {} or $ROOK send <target> {}\n"
        "- Schedule reminders: $ROOK new-alarm {} <time> -- <message>\n"
        "- Stop session: /tyx:force-stop {}\n"
        "\n"
        "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
        "Wait for user input or a background task to complete.\n"
        "\n" +
            std::string(listening
                            ? "DO NOT run /tyx:live or /tyx:listen -- your session is already "
                              "active.\n"
                            : "DO NOT run /tyx:live -- your session is already active.\n") +
            "</rook-active-perch>\n",
        "{}", id);
}

std::string context_block(std::string_view id, std::string_view context) {
    const std::size_t end = context.find_last_not_of(" \t\n\r\f\v");
    context = end == std::string_view::npos ? std::string_view{} : context.substr(0, end + 1);
    std::string out = replace_all("<psyche-context id=\"{}\">\n", "{}", id);
    out += context;
    out += "</psyche-context>\n";
    return out;
}

std::string orphan_warning(std::string_view id) {
    return replace_all(
        "<rook_orphan_warning id=\"{}\">\n"
        "Your live perch exists but has no active poll listener. Messages wait in its spool: the "
        "hooks show them before your next prompt or tool call, but nothing is pushed to you "
        "while you are idle until you listen again.\n"
        "\n"
        "To resume listening (primary): " +
            std::string(kMonitorAdvice) +
            ":\n"
            "$ROOK poll {} listen --live\n"
            "Fallback (Bash tool): append --once; it prints one message and ends. Never run it "
            "from the Bash tool without --once.\n"
            "\n"
            "Or revive the full live session (restarts Psyche too):\n"
            "$LIVE revive {}\n"
            "</rook_orphan_warning>\n",
        "{}", id);
}

std::string held_elsewhere_note(std::string_view id, std::uint32_t holder) {
    const std::string pid = std::to_string(holder);
    return replace_all(
        "<rook_perch_held_elsewhere id=\"{}\">\n"
        "This session was resumed in a new assistant process, while the process that holds "
        "your perch \"{}\", pid " +
            pid +
            ", still runs: the perch stays with it. Messages sent to \"{}\" wait in its spool "
            "until a listener takes them, and the hooks show them to whichever session with "
            "this id makes its next prompt or tool call first, this one or the one in pid " +
            pid + ". Once pid " + pid +
            " has ended, resume this session again and the perch is this session's.\n"
            "</rook_perch_held_elsewhere>\n",
        "{}", id);
}

std::string live_perch_text(std::string_view id) {
    const auto running = running_home_listener(id, rookery_dir());
    const bool here = running && started_in_this_session(running->pid);
    std::string out = live_block(id, here);
    if (auto payload = download_payload_for_injection(id)) out += context_block(id, *payload);
    if (!running) {
        out += orphan_warning(id);
    } else if (!here) {
        out += elsewhere_listener_warning(id, running->pid);
    }
    return out;
}

namespace {

// Whether the session resume gives anything.
bool resume_wanted() {
    if (std::getenv("ROOK_SKIP_RESUME") != nullptr) return false;
    // A wrapper's headless run is no session a perch belongs to.
    return !in_headless_agent_run();
}

// Whether a perch with these members may belong to the calling session: its
// state is none of psyche, spine and touch; a numeric pid names a running
// process; a parent_pid, when the head tells it, is the host process's (a
// record without one, or a call without a host process, passes). The host
// process is looked up only when a record names its owner.
bool may_belong(const InfoHead& head, HostProcess& host) {
    if (is_background_state(head.state)) return false;
    const auto other_host = [&] {
        return head.parent_pid_known && head.parent_pid && host.pid() &&
               *host.pid() != *head.parent_pid;
    };
    // Once the host process is known, its test costs no system call.
    if (host.known() && other_host()) return false;
    if (head.pid && !is_process_alive(*head.pid)) return false;
    return !other_host();
}

InfoHead head_of(const InfoJson& info) {
    return InfoHead{info.state, info.pid.number(), true, info.parent_pid};
}

}  // namespace

namespace {

// A perch whose record holds the session resumed in a new host process,
// which no record names: when its owner no longer runs, the calling host
// process takes it over; when it still runs, the perch stays with it, and
// its pid is given back (the process to name), unless the perch's own
// listener is that process or the owner is the calling host after all.
// Nothing when the perch is now this session's.
std::optional<std::uint32_t> claim_resumed_perch(const std::string& id, const InfoJson& info,
                                                 const std::string& session, HostProcess& host) {
    const auto holder = running_perch_owner(info, [&] { return record_written_at(info_file(id)); });
    if (!holder) {
        if (auto pid = host.pid()) patch_owner(id, session, *pid);
        return std::nullopt;
    }
    if (host.pid() == holder) return std::nullopt;
    if (auto listener = running_home_listener(id, rookery_dir());
        listener && listener->pid == *holder) {
        return std::nullopt;
    }
    return holder;
}

}  // namespace

std::optional<std::string> resumed_session_id(const HookInput& input) {
    auto values = input.strings({"source", "agent_type", "session_id"});
    if (!values || (*values)[0] != "resume" || (*values)[1] || !(*values)[2]) return std::nullopt;
    if (!is_usable_session_id(*(*values)[2])) return std::nullopt;
    return (*values)[2];
}

std::optional<std::string> resumed_session_id(std::string_view input) {
    return resumed_session_id(HookInput(input));
}

std::string active_perch_context(const std::vector<RookeryRecord>& perches, HostProcess& host,
                                 const std::optional<std::string>& resumed) {
    std::string out;
    if (!resume_wanted()) return out;
    for (const RookeryRecord& entry : perches) {
        const std::string& id = entry.name;
        // Ids become commands for the assistant and paths: only valid ones.
        if (!entry.text || !validate_agent_id(id) || is_worker_perch(id)) continue;
        // Most records are passed over by their head, without a parse; a
        // resumed session's perch is found by the session id its record
        // holds, which the head does not tell.
        if (!resumed && entry.head && !may_belong(*entry.head, host)) continue;
        auto record = InfoJson::from_json(*entry.text);
        if (!record) continue;
        const InfoJson& info = record.value();
        std::optional<std::uint32_t> holder;
        if (!may_belong(head_of(info), host)) {
            if (!resumed || info.session_id != *resumed || is_background_state(info.state)) {
                continue;
            }
            holder = claim_resumed_perch(id, info, *resumed, host);
        }
        if (info.state != PerchState::Live) {
            out += perch_block(id);
        } else {
            agent_ids::bump(fs::path(agent_ids::kAgentIdsFile), id, agent_ids::BumpEvent::ReAttach);
            out += live_perch_text(id);
        }
        if (holder) out += held_elsewhere_note(id, *holder);
    }
    return out;
}

std::string active_perch_context(const std::optional<std::string>& resumed) {
    if (!resume_wanted()) return {};
    HostProcess host;
    // The rookery is created when missing, as for any lookup.
    return active_perch_context(read_rookery_records(rookery_dir(), host, nullptr), host, resumed);
}

void inject_active_perch_context(const std::optional<std::string>& resumed) {
    print(active_perch_context(resumed));
}

void run_with_input(std::string_view input) {
    inject_active_perch_context(resumed_session_id(input));
}

int run() {
    run_with_input(read_hook_stdin());
    return 0;
}

std::string reorientation_text(std::string_view id, bool is_live) {
    std::string text = "<tyxgrove-reorientation>\n";
    if (is_live) {
        text += live_perch_text(id);
    } else {
        text += perch_block(id);
    }
    text += "</tyxgrove-reorientation>";
    return text;
}

void inject_reorientation(std::string_view id, bool is_live) {
    print(hook_answer_json("SessionStart", reorientation_text(id, is_live)) + "\n");
}

}  // namespace rook::resume

namespace rook {

int handle_session_resume(const cli::SessionResume&) {
    return resume::run();
}

}  // namespace rook
