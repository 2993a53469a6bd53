/*
 * Renders parsed command records as text, either as the command-line name or as a nested
 * diagnostic string. Names come from constant tables indexed by the variant's active alternative,
 * so table order and variant order must agree. For diagnostics, debug_string visits the record, a
 * list_fields overload feeds each field to a Fields collector, and value_text formats the value by
 * its type. A `live` record holds a second variant, which is rendered by the same steps one level
 * down. Adding a command therefore means extending the variant, both of its tables and the
 * list_fields overloads together.
 */
#include "cli/commands.h"

#include <array>
#include <string_view>

#include "common/base/escape.h"

namespace rook::cli {

namespace {

// Variant names and command names, indexed like the variants.
constexpr std::array<std::string_view, 32> kCommandVariants = {"Setup",
                                                               "Poll",
                                                               "Send",
                                                               "Ring",
                                                               "List",
                                                               "Whoami",
                                                               "Stop",
                                                               "CleanupSession",
                                                               "ZanSetup",
                                                               "Reboot",
                                                               "Signoff",
                                                               "Stash",
                                                               "Reply",
                                                               "SessionResume",
                                                               "PluginSessionStart",
                                                               "Live",
                                                               "NewAlarm",
                                                               "VersionRemind",
                                                               "HookSubagentStart",
                                                               "HookSubagentStop",
                                                               "ListWorking",
                                                               "PsycheWrapper",
                                                               "SpineWrapper",
                                                               "TouchWrapper",
                                                               "HookCheck",
                                                               "HookIdle",
                                                               "HookPrompt",
                                                               "Doctor",
                                                               "EchoCommune",
                                                               "HookStop",
                                                               "PluginUnsetEnv",
                                                               "PluginEndProcesses"};
// Position is the only link to the variant: Ring is alternative 3 in Commands, so "ring" must be
// entry 3 here and "Ring" entry 3 above. The spelling cannot be derived from the variant name,
// since some entries start with an underscore.
constexpr std::array<std::string_view, 32> kCommandNames = {"setup",
                                                            "poll",
                                                            "send",
                                                            "ring",
                                                            "list",
                                                            "whoami",
                                                            "stop",
                                                            "cleanup-session",
                                                            "zan-setup",
                                                            "reboot",
                                                            "signoff",
                                                            "stash",
                                                            "reply",
                                                            "session-resume",
                                                            "plugin-session-start",
                                                            "live",
                                                            "new-alarm",
                                                            "version-remind",
                                                            "hook-subagent-start",
                                                            "hook-subagent-stop",
                                                            "list-working",
                                                            "_psyche-wrapper",
                                                            "_spine-wrapper",
                                                            "_touch-wrapper",
                                                            "hook-check",
                                                            "hook-idle",
                                                            "hook-prompt",
                                                            "doctor",
                                                            "_echo-commune",
                                                            "hook-stop",
                                                            "plugin-unset-env",
                                                            "plugin-end-processes"};
constexpr std::array<std::string_view, 15> kLiveVariants = {
    "Start",       "Stop",           "List",         "Commune",       "PulseWait",
    "ListPsyches", "PsycheDownload", "ClearPsyche",  "SuppressDrift", "Revive",
    "BootSpine",   "Signoff",        "AmendSignoff", "Fork",          "PickSpec"};
// Indexed by LiveCommands, independently of the top-level tables: index 1 is "stop" here and
// "poll" there.
constexpr std::array<std::string_view, 15> kLiveNames = {
    "start",           "stop",         "list",           "commune", "pulse-wait", "list-psyches",
    "psyche-download", "clear-psyche", "suppress-drift", "revive",  "boot-spine", "signoff",
    "amend-signoff",   "fork",         "pick-spec"};

// Compares sizes only. Two swapped entries still compile and would give one command the other's
// name, so check the order by hand when inserting an alternative.
static_assert(std::variant_size_v<Commands> == kCommandNames.size());
static_assert(std::variant_size_v<LiveCommands> == kLiveNames.size());

std::string value_text(const std::string& v) {
    return debug_quote(v);
}
// The path becomes a plain string first, so it is quoted just like a text field.
std::string value_text(const std::filesystem::path& v) {
    return debug_quote(v.string());
}
// Bare words, so a flag prints false while a text field holding that word prints it in quotes.
std::string value_text(bool v) {
    return v ? "true" : "false";
}
std::string value_text(std::uint64_t v) {
    return std::to_string(v);
}
// Needed beside the 64-bit overload: a 32-bit argument converts equally well to uint64_t and to
// bool, so without this exact match the call would be ambiguous.
std::string value_text(std::uint32_t v) {
    return std::to_string(v);
}
// Lets the Live record print its nested command through the same value_text call as any other
// field.
std::string value_text(const LiveCommands& v) {
    return debug_string(v);
}

// The inner call sees just the overloads declared above this template, because argument-dependent
// lookup on standard types does not search this namespace. An overload for a new optional field
// type has to go above it. An empty optional gives None, while one holding 30 gives Some(30), so
// "not given" stays distinct from any given value.
template <typename T>
std::string value_text(const std::optional<T>& v) {
    return v ? "Some(" + value_text(*v) + ")" : "None";
}

// An empty list gives [] and two entries give ["a", "b"]. Quoting each entry keeps a comma inside
// one apart from the separators.
std::string value_text(const std::vector<std::string>& v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ", ";
        out += debug_quote(v[i]);
    }
    return out + "]";
}

// Collects "name: value" pairs and closes them into `Variant { ... }`.
class Fields {
  public:
    // The empty body marks the first field, which opens the brace; later fields add a comma.
    // Returning the collector allows the chained calls below.
    template <typename T>
    Fields& operator()(std::string_view name, const T& value) {
        body_ += body_.empty() ? " { " : ", ";
        body_ += std::string(name) + ": " + value_text(value);
        return *this;
    }
    // A record without fields prints as its bare name, such as Whoami, with no braces. One with
    // fields gets the closing brace here, so the body never holds it and close can stay const.
    std::string close(std::string_view variant) const {
        return std::string(variant) + (body_.empty() ? "" : body_ + " }");
    }

  private:
    std::string body_;
};

// Field listings, in declaration order.
void list_fields(Fields&, const Whoami&) {}
// Records without fields still need an overload, because std::visit instantiates its callback for
// every alternative and a missing one fails to compile.
void list_fields(Fields&, const ZanSetup&) {}
void list_fields(Fields&, const SessionResume&) {}
void list_fields(Fields&, const PluginSessionStart&) {}
void list_fields(Fields&, const HookSubagentStart&) {}
void list_fields(Fields&, const HookSubagentStop&) {}
void list_fields(Fields&, const HookCheck&) {}
void list_fields(Fields&, const HookIdle&) {}
void list_fields(Fields&, const HookPrompt&) {}
void list_fields(Fields&, const HookStop&) {}
void list_fields(Fields& f, const PluginUnsetEnv& c) {
    f("plugin_dir", c.plugin_dir);
}
void list_fields(Fields& f, const PluginEndProcesses& c) {
    f("purge", c.purge)("plugin_dir", c.plugin_dir);
}
// The names are literals, so renaming a struct member does not change the output; keep both in
// step.
void list_fields(Fields& f, const Setup& c) {
    f("id", c.id)("mode", c.mode);
}
// With id "a" and the other fields at their defaults, the text starts `Poll { id: "a", mode:
// "listen", setup: false` and later shows `timeout: 500, session_id: None`.
void list_fields(Fields& f, const Poll& c) {
    f("id", c.id)("mode", c.mode)("setup", c.setup)("live", c.live)("psyche", c.psyche)(
        "timeout", c.timeout)("session_id", c.session_id)("pulse_interval", c.pulse_interval)(
        "once", c.once);
}
void list_fields(Fields& f, const Send& c) {
    f("target", c.target)("from", c.from)("reply_to", c.reply_to)("deferred", c.deferred);
}
void list_fields(Fields& f, const Ring& c) {
    f("target", c.target)("from", c.from);
}
void list_fields(Fields& f, const List& c) {
    f("all", c.all)("offline", c.offline)("here", c.here)("verbose", c.verbose);
}
void list_fields(Fields& f, const Stop& c) {
    f("id", c.id)("all", c.all);
}
void list_fields(Fields& f, const CleanupSession& c) {
    f("session_id", c.session_id);
}
void list_fields(Fields& f, const Reboot& c) {
    f("id", c.id);
}
void list_fields(Fields& f, const Signoff& c) {
    f("id", c.id)("has_psyche", c.has_psyche);
}
void list_fields(Fields& f, const Stash& c) {
    f("id", c.id)("has_psyche", c.has_psyche);
}
void list_fields(Fields& f, const Reply& c) {
    f("sender", c.sender)("my_id", c.my_id);
}
// The nested command prints in full, as in `Live { command: Start { id: "a", period: None } }`.
void list_fields(Fields& f, const Live& c) {
    f("command", c.command);
}
// The two message fields show absence differently: an unset message_file prints None, an empty
// message prints [].
void list_fields(Fields& f, const NewAlarm& c) {
    f("self_id", c.self_id)("time_spec", c.time_spec)("message_file", c.message_file)("message",
                                                                                      c.message);
}
void list_fields(Fields& f, const VersionRemind& c) {
    f("old", c.old);
}
void list_fields(Fields& f, const ListWorking& c) {
    f("self_id", c.self_id);
}
void list_fields(Fields& f, const PsycheWrapper& c) {
    f("self_id", c.self_id)("period", c.period)("gen", c.gen)("session_name", c.session_name);
}
void list_fields(Fields& f, const SpineWrapper& c) {
    f("spine_id", c.spine_id)("touch_id", c.touch_id);
}
// Same fields as SpineWrapper; the output differs only in the variant name, which debug_string
// takes from the index.
void list_fields(Fields& f, const TouchWrapper& c) {
    f("spine_id", c.spine_id)("touch_id", c.touch_id);
}
void list_fields(Fields& f, const Doctor& c) {
    f("fix", c.fix);
}
void list_fields(Fields& f, const EchoCommune& c) {
    f("force", c.force)("forward_to_self", c.forward_to_self)("session_uuid", c.session_uuid)(
        "self_id", c.self_id)("psyche_id", c.psyche_id);
}

// The live:: qualifier selects the subcommand records. Stop, List and Signoff exist in both
// namespaces as distinct types, so each needs its own overload.
void list_fields(Fields& f, const live::Start& c) {
    f("id", c.id)("period", c.period);
}
void list_fields(Fields& f, const live::Stop& c) {
    f("id", c.id)("all", c.all);
}
void list_fields(Fields& f, const live::List& c) {
    f("all", c.all)("offline", c.offline)("here", c.here)("verbose", c.verbose);
}
void list_fields(Fields& f, const live::Commune& c) {
    f("self_id", c.self_id);
}
void list_fields(Fields& f, const live::PulseWait& c) {
    f("seconds", c.seconds);
}
void list_fields(Fields&, const live::ListPsyches&) {}
void list_fields(Fields& f, const live::PsycheDownload& c) {
    f("self_id", c.self_id);
}
void list_fields(Fields& f, const live::ClearPsyche& c) {
    f("self_id", c.self_id);
}
void list_fields(Fields& f, const live::SuppressDrift& c) {
    f("self_id", c.self_id)("project", c.project);
}
void list_fields(Fields& f, const live::Revive& c) {
    f("id", c.id)("period", c.period);
}
void list_fields(Fields& f, const live::BootSpine& c) {
    f("id", c.id);
}
// Unlike the top-level Signoff, this record has an optional message, printed as Some("x");
// AmendSignoff holds a list and prints ["x"].
void list_fields(Fields& f, const live::Signoff& c) {
    f("id", c.id)("has_psyche", c.has_psyche)("message", c.message);
}
void list_fields(Fields& f, const live::AmendSignoff& c) {
    f("self_id", c.self_id)("message", c.message);
}
void list_fields(Fields& f, const live::Fork& c) {
    f("src", c.src)("new_id", c.new_id)("period", c.period);
}
void list_fields(Fields& f, const live::PickSpec& c) {
    f("resolve", c.resolve);
}

}  // namespace

// Gives "live" for any Live record; the subcommand's name comes from live_command_name on the
// nested variant. Both expect a variant that holds a value, since the index is used unchecked.
std::string command_name(const Commands& command) {
    return std::string(kCommandNames[command.index()]);
}

std::string live_command_name(const LiveCommands& command) {
    return std::string(kLiveNames[command.index()]);
}

// The visit fills the collector through the overload for the active type, and only then does close
// add the name and brace.
std::string debug_string(const Commands& command) {
    Fields fields;
    std::visit([&](const auto& c) { list_fields(fields, c); }, command);
    return fields.close(kCommandVariants[command.index()]);
}

// Must use the live table, because its index counts the alternatives of LiveCommands.
std::string debug_string(const LiveCommands& command) {
    Fields fields;
    std::visit([&](const auto& c) { list_fields(fields, c); }, command);
    return fields.close(kLiveVariants[command.index()]);
}

// A result without a command prints `Cli { command: None }`. The braces are written directly
// because Cli is a plain struct with no variant index to look up.
std::string debug_string(const Cli& cli) {
    return "Cli { command: " + (cli.command ? "Some(" + debug_string(*cli.command) + ")" : "None") +
           " }";
}

}  // namespace rook::cli
