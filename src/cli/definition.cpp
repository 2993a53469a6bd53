/*
 * Declares the command line as plain data: small helpers build argument and command records by
 * value, wrappers such as hidden() and aliased() adjust a record and hand it back, and two long
 * functions list the commands of `rook` and of `live`. root_command() joins them into one tree,
 * built on first use, that the find functions search by name, option or kind. The records hold
 * string_view, so the text given to a helper must outlive the tree; string literals and constants
 * do. Command names and argument ids are also the keys by which matches.cpp picks a builder and
 * reads its fields, so a rename has to be made in both places.
 */
#include "cli/definition.h"

#include <cctype>

namespace rook::cli {

namespace {

// Leaves kind at its default, Text, so a positional takes any word unless a wrapper such as
// pos_num() or trailing() changes the kind afterwards.
ArgDecl pos(std::string_view id, bool required, std::string_view help = {}) {
    ArgDecl a;
    a.id = id;
    a.positional = true;
    a.required = required;
    a.help = help;
    return a;
}

// Numeric positionals are built as required. The kind passed in sets the range: U32 ends at
// 4294967295, U64 at 18446744073709551615.
ArgDecl pos_num(std::string_view id, ArgKind kind, std::string_view help) {
    ArgDecl a = pos(id, true, help);
    a.kind = kind;
    return a;
}

// Optional by itself, so a command may be given no words. Declare it as the last positional,
// because this kind takes the later words, dashes included.
ArgDecl trailing(std::string_view id, std::string_view help) {
    ArgDecl a = pos(id, false, help);
    a.kind = ArgKind::TrailingList;
    return a;
}

// A trailing list that must hold one word at least.
ArgDecl required_trailing(std::string_view id, std::string_view help) {
    ArgDecl a = trailing(id, help);
    // Marking the list required has to happen here, because Reader::list in matches.cpp turns a
    // missing list into an empty vector instead of an error.
    a.required = true;
    return a;
}

// Help texts that several commands share.
constexpr std::string_view kLiveIdHelp = "The live agent's id (its Self's perch id)";
// Goes with ids declared optional, where leaving out the id means the session's own agent;
// kLiveIdHelp goes with required ids.
constexpr std::string_view kLiveIdOrOwnHelp =
    "The live agent's id (default: the live agent of this session)";
// Shared by `live start` and `live revive`, whose agent may have had a period before. `live fork`
// words its own help, since a new agent has no earlier period to fall back on.
constexpr std::string_view kPeriodHelp =
    "The Psyche's pulse period in seconds (default: the period it had, else 1200)";
// The words listed here are not checked by the declaration: has_psyche is a Text positional, so
// the word reaches the command record as typed.
constexpr std::string_view kHasPsycheHelp =
    "Whether the agent has a Psyche to sign off: yes, true or 1, or no, false or 0 (default: "
    "whether its Psyche's perch exists)";
constexpr std::string_view kSignoffIdHelp = "The live agent (Self) id to sign off";

// Leaves required at false, so an option built here may be left out. The user types the id in
// kebab-case: the id pulse_interval is given as --pulse-interval.
ArgDecl opt(std::string_view id, ArgKind kind, std::string_view help = {}) {
    ArgDecl a;
    a.id = id;
    a.kind = kind;
    a.help = help;
    return a;
}

// The Flag kind makes takes_value() false, so the word after a flag is not its value.
ArgDecl flag(std::string_view id, std::string_view help = {}) {
    return opt(id, ArgKind::Flag, help);
}

// The default is kept as text whatever the kind, so a number is written as \"500\" and converted
// later like a typed value. It does not set required; an argument with a default may still be left
// out.
ArgDecl with_default(ArgDecl a, std::string_view value) {
    a.default_value = value;
    return a;
}

// `other` is the id of an argument in the same command, without dashes and with underscores. The
// link is stored on this argument alone: --offline names all, while --all names nothing.
ArgDecl conflicting(ArgDecl a, std::string_view other) {
    a.conflicts_with = other;
    return a;
}

// The args vector is taken by value and moved in, so the braced lists below become the command's
// own. Subcommands start empty, and both `live` and the root get theirs afterwards.
CommandDecl command(std::string_view name, std::string_view about, std::vector<ArgDecl> args = {}) {
    CommandDecl c;
    c.name = name;
    c.about = about;
    c.args = std::move(args);
    return c;
}

// Hiding sets a mark and nothing else. find_subcommand() does not look at it, so a hidden command
// is still found by its name.
CommandDecl hidden(CommandDecl c) {
    c.hidden = true;
    return c;
}

// A command has room for one alias; wrapping it twice would keep the outer one.
CommandDecl aliased(CommandDecl c, std::string_view alias) {
    c.alias = alias;
    return c;
}

}  // namespace

// Works from the id alone, so a positional gets a long name too; callers that look up options must
// leave positionals out, as find_long() does. For example, forward_to_self becomes
// --forward-to-self.
std::string ArgDecl::long_name() const {
    std::string out = "--";
    for (char c : id) out += c == '_' ? '-' : c;
    return out;
}

// Underscores stay, unlike in long_name(): new_id becomes NEW_ID.
std::string ArgDecl::value_name() const {
    std::string out;
    // toupper is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the step through unsigned char.
    for (char c : id) out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Compares the id as declared, so reply_to is found and reply-to is not; positionals count as
// well. The pointer leads into args and holds as long as this record lives and args is not
// changed.
const ArgDecl* CommandDecl::find_arg(std::string_view arg_id) const {
    for (const auto& a : args)
        if (a.id == arg_id) return &a;
    return nullptr;
}

// Needs the full name in kebab-case, with no shortened forms: reply-to finds the argument
// reply_to, while reply or reply_to finds nothing. Positionals are skipped, so --target is no
// option of `send`. substr(2) cuts the two dashes that long_name() puts in front.
const ArgDecl* CommandDecl::find_long(std::string_view name_without_dashes) const {
    for (const auto& a : args)
        if (!a.positional && a.long_name().substr(2) == name_without_dashes) return &a;
    return nullptr;
}

// A short_name of 0 means the argument has no letter. The test against 0 keeps a zero letter from
// matching the first option without one.
const ArgDecl* CommandDecl::find_short(char letter) const {
    for (const auto& a : args)
        if (!a.positional && a.short_name != 0 && a.short_name == letter) return &a;
    return nullptr;
}

// Returns the first argument of this kind, or null for a command without one. A command should
// declare one list at most, since a second would not be found here.
const ArgDecl* CommandDecl::trailing_list() const {
    for (const auto& a : args)
        if (a.kind == ArgKind::TrailingList) return &a;
    return nullptr;
}

// An alias leads to the command's own record, so `ask` gives the record named ring. Go on with the
// name from that record: the builder table in matches.cpp has no entries for aliases. The
// empty-alias test keeps an empty sub_name from matching the first command that has no alias.
const CommandDecl* CommandDecl::find_subcommand(std::string_view sub_name) const {
    for (const auto& c : subcommands)
        if (c.name == sub_name || (!c.alias.empty() && c.alias == sub_name)) return &c;
    return nullptr;
}

// Takes the `live` record by value, fills its subcommands and returns it, so the caller's record
// is changed only if it uses the result. Each name here needs an entry in kLiveCommands in
// matches.cpp, and each id has to be the one its builder reads.
CommandDecl define_live_subcommands(CommandDecl live) {
    auto& subs = live.subcommands;
    // The period carries no declared default, because the fallback depends on the agent. An
    // omitted --period arrives as an empty optional rather than as 1200, so the handler can tell
    // the two apart.
    subs.push_back(
        command("start", "Start a live agent",
                {pos("id", true, "The live agent's id: 1 to 64 letters, digits, '-' and '_'"),
                 opt("period", ArgKind::U64, kPeriodHelp)}));
    // With neither an ID nor --all, the record carries an empty id and a false flag, which the
    // help describes as the live agent of this session.
    subs.push_back(command("stop", "Stop a live agent or all live agents",
                           {pos("id", false, kLiveIdOrOwnHelp),
                            flag("all", "Stop every live agent (not together with an ID)")}));
    // The conflict is declared once, on offline, and refers to the id all, so that id must not be
    // renamed alone. The top-level `list` declares the same four flags; keep the two in step.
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
                           {pos("self_id", false, kLiveIdOrOwnHelp)}));
    // The seconds are a required U64, so \"-5\" or \"1m\" is refused while the record is built,
    // before the handler runs.
    subs.push_back(command("pulse-wait", "Wait for a pulse",
                           {pos_num("seconds", ArgKind::U64,
                                    "How many seconds to wait before printing PULSE_TRIGGER")}));
    subs.push_back(command("list-psyches", "List psyche processes"));
    subs.push_back(command("psyche-download", "Download psyche state",
                           {pos("self_id", false, kLiveIdOrOwnHelp)}));
    subs.push_back(
        command("clear-psyche", "Clear psyche state", {pos("self_id", false, kLiveIdOrOwnHelp)}));
    // Both words are required because the marker is kept per pair of agent and project; neither
    // one falls back to the session.
    subs.push_back(command(
        "suppress-drift",
        "Write a per-(self_id, project) drift suppression marker so future psyche-download "
        "invocations skip the same-project drift directive (the \"Don't ask again\" answer)",
        {pos("self_id", true, kLiveIdHelp),
         pos("project", true, "The project (repository) name the marker is for")}));
    subs.push_back(
        command("revive", "Revive a live agent",
                {pos("id", true, kLiveIdHelp), opt("period", ArgKind::U64, kPeriodHelp)}));
    subs.push_back(command("boot-spine", "Start the Spine supervisor",
                           {pos("id", true, "The Spine's perch id")}));
    // Built as a named local because no helper sets a short letter. This is the one option
    // declared with one, so -m and --message both name it.
    ArgDecl message =
        opt("message", ArgKind::Text, "Optional final commune message bundled with signoff");
    message.short_name = 'm';
    // has_psyche is a positional word, not a flag: leaving it out gives an empty optional, which
    // differs from an explicit no. The hidden top-level `signoff` takes the same two positionals
    // but no message.
    subs.push_back(command(
        "signoff", "Graceful signoff with INIT_SIGNOFF",
        {pos("id", true, kSignoffIdHelp), pos("has_psyche", false, kHasPsycheHelp), message}));
    // The notes are optional in the declaration: no words give an empty vector, and the help then
    // promises standard input. The list stands after self_id, since it would otherwise take the id
    // as one of its words.
    subs.push_back(command(
        "amend-signoff", "Amend Psyche context after signoff with additional notes",
        {pos("self_id", true, kLiveIdHelp),
         trailing("message",
                  "The notes, as words (after --, words may begin with '-'); without them they "
                  "are read from standard input")}));
    // src and new_id are both plain text to the parser, so their order is what tells the source
    // from the copy; matches.cpp reads them by these ids.
    subs.push_back(command(
        "fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are "
        "validated against id_validate regex",
        {pos("src", true,
             "Source agent ID — must have an existing context file in psyches/tracked/"),
         pos("new_id", true, "New agent ID — must not already have an rookery perch"),
         opt("period", ArgKind::U64,
             "The new agent's Psyche's pulse period in seconds (default: 1200)")}));
    // An omitted --resolve stays an empty optional, which is how the handler tells the
    // project-based picker from the check of one name.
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

// Builds a fresh list on each call; root_command() is the shared copy. A command added here also
// needs an entry in kCommands, a record type in Commands and a case in dispatch_command(). Without
// the table entry, build() ends with \"wasn't recognized\" even though the name is declared.
std::vector<CommandDecl> define_commands() {
    std::vector<CommandDecl> c;
    // Perch and messaging commands.
    c.push_back(command(
        "setup", "Register a perch (listener inbox)",
        {pos("id", true,
             "The perch id: 1 to 64 letters, digits, '-' and '_' (a Psyche's perch id adds "
             "\"-psyche\")"),
         with_default(pos("mode", false,
                          "listen (the default) for a listener inbox, live for a live agent's "
                          "Self, psyche for a Psyche, working for a worker; any other word "
                          "registers a listener inbox"),
                      "listen")}));
    // The defaults of mode and timeout matter to the builder, which reads both as fields that must
    // be present. session_id and pulse_interval have no default and arrive as empty optionals when
    // left out. The setup flag shares its name with the `setup` command but is a field of its own.
    c.push_back(command(
        "poll", "Poll for incoming messages",
        {pos("id", true, "The perch id to listen for"),
         with_default(pos("mode", false,
                          "The mode that --setup records in the perch's record (default: listen)"),
                      "listen"),
         flag("setup",
              "Register the perch first, as `setup` does, owned by this listener, with "
              "--session-id as its session when given"),
         flag("live",
              "Listen as a live agent's Self: fire its timed reminders and announce its commune "
              "and signoff drop files; with --setup the perch is registered as live"),
         flag("psyche",
              "Listen for a Psyche's perch, as the psyche wrapper's inner poll does: messages are "
              "never split into EVENT-PART lines and the listener ends once the perch's ready "
              "file is gone; with --setup the perch is registered as a Psyche"),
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
    // `deliver` is an alias of this record, so both spellings reach the same builder and handler.
    // The message itself is no argument, which is why no trailing list is declared.
    c.push_back(aliased(
        command(
            "send", "Send a message to a target perch (fire-and-forget)",
            {pos("target", true,
                 "The perch id to send to (the message is read from standard input)"),
             pos("from", false,
                 "Your own perch id, which the receiver sees and may answer (leave it out to "
                 "send without a sender)"),
             opt("reply_to", ArgKind::Text,
                 "Reply to a sender (formerly standalone reply command)"),
             flag("deferred",
                  "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence")}),
        "deliver"));
    // `ask` is the alias. Leaving out from means something else here than in `send`: a reply needs
    // a perch to arrive at, so the session's own perch is the fallback.
    c.push_back(aliased(
        command("ring", "Send a message and wait for reply (alias: ask)",
                {pos("target", true,
                     "The perch id to send to (the message is read from standard input)"),
                 pos("from", false,
                     "Your own perch id, where the reply is awaited (default: this session's "
                     "perch)")}),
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
    c.push_back(command("stop", "Stop a perch or all perches",
                        {pos("id", false, "The perch id to stop (default: this session's perch)"),
                         flag("all", "Stop every perch (not together with an ID)")}));
    c.push_back(command(
        "cleanup-session", "Clean up a session",
        {pos("session_id", false,
             "The assistant session whose perches are cleaned (default: ROOK_SESSION_ID)")}));
    c.push_back(command("zan-setup", "Set up ZAN workflow"));
    c.push_back(
        command("reboot", "Reboot an agent",
                {pos("id", false,
                     "The agent to reboot: a live agent's Self or Psyche perch id (default: this "
                     "session's perch)")}));
    // The deprecated commands are hidden but stay declared, so older callers that still use them
    // are parsed and dispatched as before.
    c.push_back(hidden(
        command("signoff", "Deprecated: use `live signoff` instead",
                {pos("id", true, kSignoffIdHelp), pos("has_psyche", false, kHasPsycheHelp)})));
    c.push_back(hidden(
        command("stash", "Deprecated: use signoff instead",
                {pos("id", true, kSignoffIdHelp), pos("has_psyche", false, kHasPsycheHelp)})));
    c.push_back(hidden(
        command("reply", "Deprecated: use `send --reply-to` instead",
                {pos("sender", true, "The perch id of the sender being answered"),
                 pos("my_id", false, "Your own perch id (default: this session's perch)")})));
    c.push_back(command("session-resume", "Resume a session"));
    c.push_back(command("plugin-session-start",
                        "Plugin SessionStart hook handler (env var injection + session-resume)"));
    // Live, hook and internal commands.
    c.push_back(define_live_subcommands(command("live", "Live agent subcommands")));
    // The reminder's text has three sources, ranked by the help as words, then the file, then
    // standard input. The list is therefore optional, and an empty list together with an empty
    // path leaves standard input. It comes last so that it cannot take self_id or time_spec.
    c.push_back(command(
        "new-alarm",
        "Schedule a one-shot timed reminder for the live agent SELF_ID: at TIME_SPEC (+30m, +2h, "
        "+1h30m, or a date and time such as 2026-05-16T09:00:00) its listener delivers MESSAGE "
        "to it as an alarm event",
        {pos("self_id", true, "The live agent (Self) id whose listener fires the reminder"),
         pos("time_spec", true,
             "When: +30m, +2h, +1h30m, or a date and time such as 2026-05-16T09:00:00"),
         opt("message_file", ArgKind::Path,
             "Optional path to a file whose contents are used as the alarm body. Takes precedence "
             "over stdin when set. Positional message args still win over both (a file keeps "
             "quotes and line breaks that a shell would change)"),
         trailing("message",
                  "The reminder's words (after --, words may begin with '-'); without words or "
                  "--message-file it is read from standard input")}));
    // The old version is required because the command has nothing to derive it from. The record is
    // hidden so that help does not offer it.
    c.push_back(hidden(command(
        "version-remind",
        "DEPRECATED: the version notice's 'Remind me later' answer was removed in v1.10.12 due "
        "to infinite-loop risk (sentinel rollback → next Stop fires immediately → loop). "
        "Subcommand retained for invocations from older notice blocks; do NOT advertise",
        {pos("old", true,
             "The previous version to roll the sentinel back to (e.g. `1.10.9`). MUST match the "
             "`old` value from the <tyx-version-changelog> block Claude received — the subcommand "
             "has no way to infer it otherwise")})));
    c.push_back(hidden(
        command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")));
    c.push_back(hidden(
        command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")));
    c.push_back(command(
        "list-working", "List active working perches",
        {pos("self_id", false,
             "Only the working perches of this live agent's session (default: all of them)")}));
    // These words come from another process of the program, not from a person, so a change in
    // their order or kind must be made together with the code that starts the wrapper. gen is a
    // U32: 4294967296 is refused, although period would accept it.
    c.push_back(
        hidden(command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                       {pos("self_id", true, "The Self id whose Psyche the wrapper serves"),
                        pos_num("period", ArgKind::U64, "The Psyche's pulse period in seconds"),
                        pos_num("gen", ArgKind::U32, "The generation of the Psyche's session"),
                        pos("session_name", true, "The name of the Psyche's session")})));
    // The Spine and Touch wrappers take the same two ids. The braced lists copy these locals, so
    // each command owns its arguments and changing one record later would not touch the other.
    const ArgDecl spine_id = pos("spine_id", true, "The Spine's perch id");
    const ArgDecl touch_id = pos("touch_id", true, "The perch id of the Spine's Touch loop");
    c.push_back(
        hidden(command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)",
                       {spine_id, touch_id})));
    c.push_back(hidden(command("_touch-wrapper",
                               "Hidden: Touch health-check loop (spawned by Spine wrapper)",
                               {spine_id, touch_id})));
    c.push_back(
        hidden(command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")));
    c.push_back(hidden(
        command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")));
    c.push_back(
        hidden(command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")));
    c.push_back(command("doctor", "Run diagnostic checks on rook/tyx health",
                        {flag("fix", "Auto-fix issues (clean stale perches, registry entries)")}));
    // The three ids are required text in a row, so a swapped pair would still be accepted; keep
    // the order session, Self, Psyche wherever this command is started.
    c.push_back(hidden(command(
        "_echo-commune",
        "Hidden: Echo commune handler (spawned by the psyche wrapper: on its idle-sentinel "
        "cadence, on a FIRE_ECHO_COMMUNE_NOW message and by its orphan rule)",
        {flag("force",
              "Bypass the cadence and sentinel gates (the wrapper's own check). The "
              "`ROOK_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant "
              "hold unconditionally. Defaults to false, so the Stop-hook and cadence callers "
              "keep the gates"),
         flag("forward_to_self",
              "When true, the `<EVENT type=\"echo_commune\" ...>` envelope also goes to the "
              "Self's inbox, in addition to the Psyche-bundle delivery. Defaults to false, so "
              "cadence and Stop-hook fires stay Psyche-only"),
         pos("session_uuid", true, "The assistant session whose transcript is summarised"),
         pos("self_id", true, "The Self id"),
         pos("psyche_id", true, "The perch id of the Self's Psyche")})));
    c.push_back(hidden(command("hook-stop", "Hidden: Stop hook handler (reads stdin JSON)")));
    // An empty list is allowed here, unlike in plugin-end-processes below: the handler is then
    // given no directories.
    c.push_back(hidden(command(
        "plugin-unset-env",
        "Hidden: remove the ROOK and LIVE entries of the host's settings.json env while they "
        "still name an executable under one of the given plugin directories (the uninstall "
        "script's step)",
        {trailing("plugin_dir", "The plugin directories (version directories) being removed")})));
    // At least one directory is required, since ending processes needs a place to match them
    // against. --purge has to be declared as a flag of its own because the list takes the words
    // after it.
    c.push_back(hidden(command(
        "plugin-end-processes",
        "Hidden: name and end this user's processes started from the given plugin "
        "directories (the uninstall script's step, before it deletes them)",
        {flag("purge", "The home tree is deleted next: say nothing of messages kept in spools"),
         required_trailing("plugin_dir", "The plugin directories being removed")})));
    return c;
}

// The static is built on the first call, and C++ makes that safe when several threads arrive
// together. The reference, and pointers the find functions return from it, stay good until the
// program's statics are destroyed.
const CommandDecl& root_command() {
    // The lambda allows the root to be filled step by step and still be const afterwards, so no
    // caller can change the shared tree.
    static const CommandDecl root = [] {
        CommandDecl r = command(kProgramName, kAbout);
        r.subcommands = define_commands();
        return r;
    }();
    return root;
}

}  // namespace rook::cli
