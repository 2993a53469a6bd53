#include "session_start/session_start.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "cli/handlers.h"
#include "common/home/paths.h"
#include "common/home/perches.h"
#include "common/records/control_message.h"
#include "common/records/id_validate.h"
#include "common/records/types.h"
#include "common/transport/perch_lookup.h"
#include "platform/file_text.h"
#include "platform/host.h"
#include "platform/user_dirs.h"
#include "session_start/auto_pick.h"
#include "session_start/env_exports.h"
#include "hooks/hook_input.h"
#include "hooks/hooks.h"
#include "session_start/resume.h"
#include "messaging/send.h"
#include "session_start/settings_sync.h"
#include "session_start/trampoline.h"

namespace rook {

namespace {

void say(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// The input's session id when it is a string that `is_usable_session_id`
// accepts; an oversized id or one with control characters is ignored.
std::optional<std::string> input_session_id(const HookInput& input) {
    auto values = input.strings({"session_id"});
    if (!values || !(*values)[0] || !is_usable_session_id(*(*values)[0])) return std::nullopt;
    return (*values)[0];
}

}  // namespace

std::optional<std::string> env_var_lines() {
    const auto exe = platform::current_exe();
    if (exe.empty()) return std::nullopt;
    // The path exactly as the system names it: on POSIX a backslash is part
    // of a file name, and turning it into a slash would name another file.
    return program_export_lines(exe.native());
}

std::optional<std::string> session_id_line(const HookInput& input) {
    auto session = input_session_id(input);
    if (!session) return std::nullopt;
    return export_line("ROOK_SESSION_ID", *session);
}

bool write_env_exports(const HookInput& input) {
    auto file = env_file_path();
    if (!file) return false;
    std::string text = env_var_lines().value_or("");
    text += session_id_line(input).value_or("");
    return !text.empty() && append_to_env_file(*file, text);
}

std::optional<std::string> snapshot_prior_session_id(const HookInput& input) {
    if (!input_session_id(input)) return std::nullopt;
    auto perch = find_perch_by_parent_pid();
    if (!perch || !validate_agent_id(*perch)) return std::nullopt;
    auto record = read_perch_info(*perch);
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

void refresh_info_json_session_id(const HookInput& input) {
    auto session = input_session_id(input);
    if (!session) return;
    // A session id that could forge a line of the env file is kept out of
    // the records as well.
    if (!export_line("ROOK_SESSION_ID", *session)) return;
    // The perch whose record holds this session, else the host process's
    // perch: the same answer as a session lookup with its parent-process
    // fallback, from the session cache when it can tell.
    auto perch = find_own_perch(std::string_view(*session));
    if (!perch || !validate_agent_id(*perch)) return;
    patch_session_id(*perch, *session);
}

std::optional<std::string> resolve_agent_id_for_reorientation() {
    // A lookup that writes nothing: an inherited ROOK_SESSION_ID of the
    // session before a /clear must not be written back over the new one.
    auto env = platform::env_text_nonempty("ROOK_SESSION_ID");
    std::optional<std::string> perch;
    if (env) {
        perch = find_own_perch(std::string_view(*env));
    } else {
        perch = find_perch_by_parent_pid();
    }
    if (!perch || !validate_agent_id(*perch)) return std::nullopt;
    return perch;
}

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid,
                                                        std::string_view source_token) {
    if (!is_uuid_shape(prior_uuid)) return std::nullopt;
    std::string body(FIRE_ECHO_COMMUNE_NOW_PREFIX);
    body += prior_uuid;
    body += " forward_to_self=true source=";
    body += source_token;
    return body;
}

void dispatch_fire_echo_commune(std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token) {
    auto body = build_fire_echo_commune_body(prior_uuid, source_token);
    if (!body) {
        say("[FIRE-EC] malformed prior_session, skipping");
        return;
    }
    const std::string psyche = psyche_id_for(self_id);
    if (!validate_agent_id(self_id) || !validate_agent_id(psyche)) return;
    try {
        deliver_body(psyche, self_id, *body);
    } catch (const std::exception&) {
        // Fire and forget: the hook goes on.
    }
}

bool inject_reorientation_if_needed(const HookInput& input,
                                    const std::optional<std::string>& prior_session_id) {
    auto values = input.strings({"source", "agent_type"});
    if (!values) return false;
    const auto& source = (*values)[0];
    if ((*values)[1]) return false;
    if (std::getenv("CLAUDE_CODE_TEAM_NAME") != nullptr) return false;
    if (source != "clear" && source != "compact") return false;
    const std::string token = *source;
    auto perch = resolve_agent_id_for_reorientation();
    if (!perch) return false;
    auto record = read_perch_info(*perch);
    const bool is_live = record && record->state == PerchState::Live;
    resume::inject_reorientation(*perch, is_live);
    if (is_live && prior_session_id) dispatch_fire_echo_commune(*perch, *prior_session_id, token);
    return true;
}

std::string session_start_context(const std::optional<std::string>& picker,
                                  const std::string& resume_text) {
    // The host reads standard output either as plain text or as one answer
    // object: with the picker, the resume blocks go into that object after it.
    if (!picker) return resume_text;
    std::string context = *picker;
    if (!resume_text.empty()) {
        context += '\n';
        context += resume_text;
    }
    return hook_answer_json("SessionStart", context) + "\n";
}

int run_session_start() {
    const std::string text = read_hook_stdin();
    // Parsed once; each step reads its own keys from it.
    const HookInput input(text);
    // The program's and the session's exports, in that order, as one write.
    (void)write_env_exports(input);
    // The previous session id serves only the re-orientation after a clear
    // or compact; other starts do not look it up.
    std::optional<std::string> prior;
    if (auto values = input.strings({"source"});
        values && ((*values)[0] == "clear" || (*values)[0] == "compact")) {
        prior = snapshot_prior_session_id(input);
    }
    refresh_info_json_session_id(input);
    version_trampoline();
    sync_settings_json();
    if (inject_reorientation_if_needed(input, prior)) return 0;
    // The auto-pick's lookup of the host's perch and the session resume read
    // the rookery in one pass: each record is read and parsed once.
    HostProcess host;
    std::optional<std::vector<RookeryRecord>> perches;
    auto picker = auto_pick_block(input, [&](const std::filesystem::path& rookery) {
        bool attached = false;
        perches = read_rookery_records(rookery, host, &attached);
        return attached;
    });
    const auto resumed = resume::resumed_session_id(input);
    const std::string resume_text = perches ? resume::active_perch_context(*perches, host, resumed)
                                            : resume::active_perch_context(resumed);
    std::string out = session_start_context(picker, resume_text);
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    return 0;
}

int handle_plugin_session_start(const cli::PluginSessionStart&) {
    return run_session_start();
}

// The sub-agent hooks take their input and add nothing to the session.
int handle_hook_subagent_start(const cli::HookSubagentStart&) {
    (void)read_hook_stdin();
    return 0;
}

int handle_hook_subagent_stop(const cli::HookSubagentStop&) {
    (void)read_hook_stdin();
    return 0;
}

}  // namespace rook
