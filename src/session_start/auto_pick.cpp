/*
 * Decides whether a hook input gets the picker block and builds that block's text. auto_pick_block
 * takes one snapshot of the environment and the two input strings, runs them through the checks of
 * should_emit_auto_pick, which reads nothing but its arguments, and wraps the spec built by the
 * picker. It returns the bare block for its caller to place, whereas emit_auto_pick wraps the
 * block as a complete hook answer and prints it.
 */
#include "session_start/auto_pick.h"

#include <cstdio>
#include <cstdlib>

#include "common/home/paths.h"
#include "hooks/hook_input.h"
#include "hooks/hooks.h"
#include "live/picker.h"

namespace rook {

namespace {

constexpr std::string_view kSessionStart = "SessionStart";

// getenv gives a null pointer only for an unset name, so a variable set to "0" counts as present
// too.
bool present(const char* name) {
    return std::getenv(name) != nullptr;
}

}  // namespace

AutoPickEnvSnapshot AutoPickEnvSnapshot::capture() {
    AutoPickEnvSnapshot env;
    env.handoff_child = present("ROOK_HANDOFF_CHILD");
    env.trampoline_guard = present("TYX_TRAMPOLINE_GUARD");
    env.echo_commune = present("ROOK_ECHO_COMMUNE");
    env.skip_resume = present("ROOK_SKIP_RESUME");
    env.team_name = present("CLAUDE_CODE_TEAM_NAME");
    env.headless_agent_run = in_headless_agent_run();
    return env;
}

AutoPickSourceInput parse_auto_pick_source_input(const HookInput& input) {
    AutoPickSourceInput src;
    // The results come in the order of the requested names. Without them both fields stay empty,
    // and the source gate then rejects, since an empty optional never equals "startup".
    if (auto values = input.strings({"source", "agent_type"})) {
        src.source = (*values)[0];
        src.agent_type = (*values)[1];
    }
    return src;
}

bool should_emit_auto_pick(const AutoPickEnvSnapshot& env, const AutoPickSourceInput& src,
                           bool parent_pid_has_active_perch) {
    if (src.source != "startup") return false;
    if (src.agent_type) return false;
    if (env.handoff_child || env.trampoline_guard) return false;
    if (env.echo_commune || env.headless_agent_run) return false;
    if (env.skip_resume || env.team_name) return false;
    return !parent_pid_has_active_perch;
}

std::string auto_pick_context(std::string_view pick_spec_json) {
    std::string context = "<tyx-live-auto-pick>\n";
    context += pick_spec_json;
    context += "\n</tyx-live-auto-pick>";
    return context;
}

std::string auto_pick_line(std::string_view pick_spec_json) {
    return hook_answer_json(kSessionStart, auto_pick_context(pick_spec_json)) + "\n";
}

void emit_auto_pick(std::string_view pick_spec_json) {
    const std::string line = auto_pick_line(pick_spec_json);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

std::optional<std::string> auto_pick_block(const HookInput& input, const HostPerchLookup& lookup) {
    const auto env = AutoPickEnvSnapshot::capture();
    const auto src = parse_auto_pick_source_input(input);
    // The perch lookup is the only gate that reads the rookery; it is made
    // only when every other gate passes (the answer is the same).
    const auto rookery = rookery_dir();
    // Passing false assumes that no perch is attached, so a rejection here comes from the other
    // gates and the lookup is spared.
    if (!should_emit_auto_pick(env, src, false)) return std::nullopt;
    const bool attached = lookup(rookery);
    if (!should_emit_auto_pick(env, src, attached)) return std::nullopt;
    return auto_pick_context(picker::build_spec(std::nullopt));
}

}  // namespace rook
