#include "cli/definition.h"

#include <cctype>

namespace rook::cli {

namespace {

ArgDecl pos(std::string_view id, bool required, std::string_view help = {}) {
    ArgDecl a;
    a.id = id;
    a.positional = true;
    a.required = required;
    a.help = help;
    return a;
}

ArgDecl pos_num(std::string_view id, ArgKind kind) {
    ArgDecl a = pos(id, true);
    a.kind = kind;
    return a;
}

ArgDecl trailing(std::string_view id) {
    ArgDecl a = pos(id, false);
    a.kind = ArgKind::TrailingList;
    return a;
}

ArgDecl opt(std::string_view id, ArgKind kind, std::string_view help = {}) {
    ArgDecl a;
    a.id = id;
    a.kind = kind;
    a.help = help;
    return a;
}

ArgDecl flag(std::string_view id, std::string_view help = {}) {
    return opt(id, ArgKind::Flag, help);
}

ArgDecl with_default(ArgDecl a, std::string_view value) {
    a.default_value = value;
    return a;
}

ArgDecl conflicting(ArgDecl a, std::string_view other) {
    a.conflicts_with = other;
    return a;
}

CommandDecl command(std::string_view name, std::string_view about, std::vector<ArgDecl> args = {}) {
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.args = std::move(args);
    return c;
}

CommandDecl hidden(CommandDecl c) {
    c.hidden = true;
    return c;
}

CommandDecl aliased(CommandDecl c, std::string_view alias) {
    c.alias = alias;
    return c;
}

}  // namespace

std::string ArgDecl::long_name() const {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

std::string ArgDecl::value_name() const {
    std::string out;
    for (char c : id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

const ArgDecl* CommandDecl::find_arg(std::string_view arg_id) const {
    for (const auto& a : args)
        if (a.id == arg_id) return &a;
    return nullptr;
}

const ArgDecl* CommandDecl::find_long(std::string_view name_without_dashes) const {
    for (const auto& a : args)
        if (!a.positional && a.long_name().substr(2) == name_without_dashes) return &a;
    return nullptr;
}

const ArgDecl* CommandDecl::find_short(char letter) const {
    for (const auto& a : args)
        if (!a.positional && a.short_name != 0 && a.short_name == letter) return &a;
    return nullptr;
}

const ArgDecl* CommandDecl::trailing_list() const {
    for (const auto& a : args)
        if (a.kind == ArgKind::TrailingList) return &a;
    return nullptr;
}

const CommandDecl* CommandDecl::find_subcommand(std::string_view sub_name) const {
    for (const auto& c : subcommands)
        if (c.name == sub_name || (!c.alias.empty() && c.alias == sub_name)) return &c;
    return nullptr;
}

CommandDecl define_live_subcommands(CommandDecl live) {
    auto& subs = live.subcommands;
    subs.push_back(
        command("start", "Start a live agent", {pos("id", true), opt("period", ArgKind::U64)}));
    subs.push_back(
        command("stop", "Stop a live agent or all live agents", {pos("id", false), flag("all")}));
    subs.push_back(command(
        "list",
        "List live agents. Default emits one terse line per agent (TAG:id). Pass --verbose for "
        "the full info.json dump and pending counts. Use --all to include offline, --offline for "
        "offline-only, --here to filter by current repo",
        {flag("all", "Include offline live agents alongside online ones"),
         conflicting(
             flag("offline", "Show only offline live agents (mutually exclusive with --all)"),
             "all"),
         flag("here", "Filter live agents by current-cwd repo-name overlap (project_history)"),
         flag("verbose",
              "Show full per-agent info.json dump and pending count. Default emits one terse "
              "`{TAG}:{id}` line per agent")}));
    subs.push_back(command("commune", "Send a communal update (reads message body from stdin)",
                           {pos("self_id", false)}));
    subs.push_back(command("pulse-wait", "Wait for a pulse", {pos_num("seconds", ArgKind::U64)}));
    subs.push_back(command("list-psyches", "List psyche processes"));
    subs.push_back(command("psyche-download", "Download psyche state", {pos("self_id", false)}));
    subs.push_back(command("clear-psyche", "Clear psyche state", {pos("self_id", false)}));
    subs.push_back(command(
        "suppress-drift",
        "Write a per-(self_id, project) drift suppression marker so future psyche-download "
        "invocations skip the same-project drift directive (D-09 \"Don't ask again\" option)",
        {pos("self_id", true), pos("project", true)}));
    subs.push_back(
        command("revive", "Revive a live agent", {pos("id", true), opt("period", ArgKind::U64)}));
    subs.push_back(command("boot-spine", "Start the Spine supervisor", {pos("id", true)}));
    ArgDecl message =
        opt("message", ArgKind::Text, "Optional final commune message bundled with signoff");
    message.short_name = 'm';
    subs.push_back(command("signoff", "Graceful signoff with INIT_SIGNOFF",
                           {pos("id", true), pos("has_psyche", false), message}));
    subs.push_back(command("amend-signoff",
                           "Amend Psyche context after signoff with additional notes",
                           {pos("self_id", true), trailing("message")}));
    subs.push_back(command(
        "fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
        "validated against id_validate regex",
        {pos("src", true,
             "Source agent ID — must have an existing context file in psyches/tracked/"),
         pos("new_id", true, "New agent ID — must not already have an rookery perch"),
         opt("period", ArgKind::U64)}));
    subs.push_back(command(
        "pick-spec",
        "Build an AskUserQuestion-ready JSON spec for /tyx:live no-arg picker. Without --resolve, "
        "emits an `auto`/`pick`/`prompt-new` spec based on project-local repo history. With "
        "--resolve <name>, emits a `resolve` spec describing cross-repo collision state for that "
        "name",
        {opt("resolve", ArgKind::Text,
             "Resolve a user-typed agent name against project + rookery state. When set, output "
             "kind is \"resolve\" instead of auto/pick/prompt-new")}));
    return live;
}

std::vector<CommandDecl> define_commands() {
    std::vector<CommandDecl> c;
    // Perch and messaging commands.
    c.push_back(command("setup", "Register a perch (listener inbox)",
                        {pos("id", true), with_default(pos("mode", false), "listen")}));
    c.push_back(command(
        "poll", "Poll for incoming messages",
        {pos("id", true), with_default(pos("mode", false), "listen"), flag("setup"), flag("live"),
         flag("psyche"),
         with_default(
             opt("timeout", ArgKind::U64, "TCP accept timeout in milliseconds (default: 500)"),
             "500"),
         opt("session_id", ArgKind::Text,
             "Use this session ID instead of generating one (accepts Claude Code UUID)"),
         opt("pulse_interval", ArgKind::U64,
             "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with "
             "no message"),
         flag("once",
              "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). "
              "Default behavior is stream mode (long-running, one <EVENT> line per delivery)")}));
    c.push_back(aliased(
        command(
            "send", "Send a message to a target perch (fire-and-forget)",
            {pos("target", true), pos("from", false),
             opt("reply_to", ArgKind::Text,
                 "Reply to a sender (formerly standalone reply command)"),
             flag("deferred",
                  "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")}),
        "deliver"));
    c.push_back(aliased(command("ring", "Send a message and wait for reply (alias: ask)",
                                {pos("target", true), pos("from", false)}),
                        "ask"));
    c.push_back(command(
        "list",
        "List active perches. Default emits one terse line per agent (TAG:id). Pass --verbose for "
        "the full info.json dump and pending counts. Use --all to include offline, --offline for "
        "offline-only, --here to filter by current repo (matched via info.json.project_history "
        "overlap)",
        {flag("all", "Include offline perches alongside online ones"),
         conflicting(flag("offline", "Show only offline perches (mutually exclusive with --all)"),
                     "all"),
         flag("here", "Filter perches by current-cwd repo-name overlap (project_history)"),
         flag("verbose",
              "Show full per-agent info.json dump and pending count. Default emits one terse "
              "`{TAG}:{id}` line per agent")}));
    c.push_back(command("whoami", "Identify which active perch belongs to this session"));
    c.push_back(command("stop", "Stop a perch or all perches", {pos("id", false), flag("all")}));
    c.push_back(command("cleanup-session", "Clean up a session", {pos("session_id", false)}));
    c.push_back(command("zan-setup", "Set up ZAN workflow"));
    c.push_back(command("reboot", "Reboot an agent", {pos("id", false)}));
    c.push_back(hidden(command("signoff", "Deprecated: use `live signoff` instead",
                               {pos("id", true), pos("has_psyche", false)})));
    c.push_back(hidden(command("stash", "Deprecated: use signoff instead",
                               {pos("id", true), pos("has_psyche", false)})));
    c.push_back(hidden(command("reply", "Deprecated: use `send --reply-to` instead",
                               {pos("sender", true), pos("my_id", false)})));
    c.push_back(command("session-resume", "Resume a session"));
    c.push_back(command("plugin-session-start",
                        "Plugin SessionStart hook handler (env var injection + session-resume)"));
    // Live, hook and internal commands.
    c.push_back(define_live_subcommands(command("live", "Live agent subcommands")));
    c.push_back(command(
        "new-alarm",
        "Schedule a one-shot timed reminder for the live agent SELF_ID: at TIME_SPEC (+30m, +2h, "
        "+1h30m, or a date and time such as 2026-05-16T09:00:00) its listener delivers MESSAGE "
        "to it as an alarm event",
        {pos("self_id", true), pos("time_spec", true),
         opt("message_file", ArgKind::Path,
             "Optional path to a file whose contents are used as the alarm body. Takes precedence "
             "over stdin when set. Positional message args still win over both (a file keeps "
             "quotes and line breaks that a shell would change)"),
         trailing("message")}));
    c.push_back(hidden(command(
        "version-remind",
        "DEPRECATED (hotfix-260517-6om): 'Remind me later' AUQ option removed in v1.10.12 due to "
        "infinite-loop risk (sentinel rollback → next Stop fires immediately → loop). Subcommand "
        "retained for any in-flight invocations from older block payloads; do NOT advertise. "
        "Future "
        "cleanup: full removal in a later milestone",
        {pos("old", true,
             "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
             "`old` value from the <tyx-version-changelog> block Claude received — the subcommand "
             "has no way to infer it otherwise")})));
    c.push_back(hidden(
        command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")));
    c.push_back(hidden(
        command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")));
    c.push_back(command("list-working", "List active working perches", {pos("self_id", false)}));
    c.push_back(
        hidden(command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                       {pos("self_id", true), pos_num("period", ArgKind::U64),
                        pos_num("gen", ArgKind::U32), pos("session_name", true)})));
    c.push_back(
        hidden(command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                       {pos("spine_id", true), pos("touch_id", true)})));
    c.push_back(hidden(command("_touch-wrapper",
                               "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                               {pos("spine_id", true), pos("touch_id", true)})));
    c.push_back(
        hidden(command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")));
    c.push_back(hidden(
        command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")));
    c.push_back(
        hidden(command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")));
    c.push_back(command("doctor", "Run diagnostic checks on rook/tyx health",
                        {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}));
    c.push_back(hidden(command(
        "_echo-commune",
        "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
        {flag("force",
              "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
              "`ROOK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
              "unconditionally. Defaults to false so the existing Stop-hook and cadence callers "
              "stay "
              "backward compatible"),
         flag("forward_to_self",
              "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT "
              "type=\"echo_commune\" ...>` envelope to Self's inbox in addition to the existing "
              "Psyche-bundle delivery. Defaults to false so cadence + Stop-hook fires stay "
              "Psyche-only"),
         pos("session_uuid", true), pos("self_id", true), pos("psyche_id", true)})));
    c.push_back(hidden(command("hook-stop", "Hidden: Stop hook handler (reads stdin JSON)")));
    c.push_back(hidden(command(
        "plugin-unset-env",
        "Hidden: remove the ROOK and LIVE entries of the host's settings.json env while they "
        "still name an executable under one of the given plugin directories (the uninstall "
        "script's step)",
        {trailing("plugin_dir")})));
    return c;
}

const CommandDecl& root_command() {
    static const CommandDecl root = [] {
        CommandDecl r = command(kProgramName, kAbout);
        r.subcommands = define_commands();
        return r;
    }();
    return root;
}

}  // namespace rook::cli
