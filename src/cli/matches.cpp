/*
 * Turns the parser's matches, which are strings kept by argument id, into the typed record of one
 * command. build() finds the subcommand's name in a table and calls that entry's builder, which
 * pulls its fields through a Reader. A value that is missing or malformed throws BuildFailure from
 * deep inside the builder, and build() catches it and returns the ParseError as a Result. `live`
 * runs the same steps again on its nested matches with its own table.
 */
#include "cli/matches.h"

#include <array>
#include <charconv>
#include <limits>
#include <utility>

namespace rook::cli {

namespace {

// Carries the error out of a builder's braced list, where there is no room for a check after each
// field. build() catches this type alone, so other exceptions pass through.
struct BuildFailure {
    ParseError error;
};

// Sets kind, message and rendered text; the other fields of ParseError keep their defaults. The
// rendered text is made before the message is moved away, and that order must stay.
[[noreturn]] void fail(ErrorKind kind, std::string message) {
    ParseError e;
    e.kind = kind;
    e.rendered = "error: " + message + "\n";
    e.message = std::move(message);
    throw BuildFailure{std::move(e)};
}

// Takes each field's value out of one level's result, by argument id.
class Reader {
  public:
    // Keeps a reference, so the matches must outlive the Reader. Reading uses them up.
    explicit Reader(ArgMatches& matches) : m_(matches) {}

    // Takes the first value and drops the id from the matches, so a second read of the same id
    // reports a missing argument.
    std::string text(std::string_view id) { return std::move(required(id).front()); }

    // An absent id and an empty value list both give nullopt. An empty string that was typed is
    // still a value and is returned as such.
    std::optional<std::string> opt_text(std::string_view id) {
        auto v = take(id);
        if (!v || v->empty()) return std::nullopt;
        return std::move(v->front());
    }

    std::uint64_t u64(std::string_view id) {
        return number<std::uint64_t>(id, required(id).front());
    }

    std::uint32_t u32(std::string_view id) {
        return number<std::uint32_t>(id, required(id).front());
    }

    // Optional means the value may be absent, not that it may be wrong: a present \"abc\" still
    // fails with InvalidValue.
    std::optional<std::uint64_t> opt_u64(std::string_view id) {
        auto v = take(id);
        if (!v || v->empty()) return std::nullopt;
        return number<std::uint64_t>(id, v->front());
    }

    std::optional<std::filesystem::path> opt_path(std::string_view id) {
        auto v = opt_text(id);
        if (!v) return std::nullopt;
        return std::filesystem::path(std::move(*v));
    }

    // Expects the text true or false even for a flag that was not given, so the parser has to
    // record \"false\" for it; a missing entry fails as a missing argument. Other spellings such
    // as \"1\" are refused.
    bool flag(std::string_view id) {
        const std::string v = required(id).front();
        if (v == "true") return true;
        if (v == "false") return false;
        fail(ErrorKind::InvalidValue,
             "invalid value '" + v + "' for flag '" + std::string(id) + "'");
    }

    // Never fails: a missing list becomes an empty vector. A rule that one word is needed must be
    // enforced before this point.
    std::vector<std::string> list(std::string_view id) {
        auto v = take(id);
        return v ? std::move(*v) : std::vector<std::string>{};
    }

    // Moves the nested subcommand into matches of its own and builds it with the `live` table. An
    // error comes back as a Result and is thrown again, so the outer build() returns it unchanged.
    // Without a subcommand, inner stays empty and the inner build reports MissingSubcommand.
    LiveCommands live() {
        ArgMatches inner;
        if (m_.subcommand) {
            inner.subcommand = std::move(m_.subcommand);
            inner.subcommand_matches = std::move(m_.subcommand_matches);
        }
        // Moving from an optional leaves it engaged, so it is cleared explicitly.
        m_.subcommand.reset();
        auto built = live_commands_from_matches(std::move(inner));
        if (!built) throw BuildFailure{built.error()};
        return std::move(built).value();
    }

  private:
    // Moves the values out and erases the entry, so that a value is handed to one field and is not
    // copied.
    std::optional<std::vector<std::string>> take(std::string_view id) {
        auto it = m_.values.find(id);
        if (it == m_.values.end()) return std::nullopt;
        auto v = std::move(it->second);
        m_.values.erase(it);
        return v;
    }

    // Treats an entry with no values like an absent one, which makes front() valid for the
    // callers.
    std::vector<std::string> required(std::string_view id) {
        auto v = take(id);
        if (!v || v->empty())
            fail(ErrorKind::MissingRequiredArgument,
                 "the following required argument was not provided: " + std::string(id));
        return std::move(*v);
    }

    // Parses as 64 bits first and then checks against the limit of T. For T of 32 bits,
    // \"4294967296\" parses but exceeds 4294967295 and is refused, so the cast cannot cut off
    // digits.
    template <typename T>
    T number(std::string_view id, const std::string& text) {
        std::optional<std::uint64_t> v = parse_decimal_u64(text);
        if (!v || *v > std::numeric_limits<T>::max())
            fail(ErrorKind::InvalidValue, "invalid value '" + text + "' for '" + std::string(id) +
                                              "': not an unsigned number in range");
        return static_cast<T>(*v);
    }

    ArgMatches& m_;
};

// A plain function pointer is enough because the table's lambdas capture nothing and convert to
// it.
template <typename Variant>
using Builder = Variant (*)(Reader&);

template <typename Variant>
struct Entry {
    std::string_view name;
    Builder<Variant> build;
};

// Fields are read in declaration order: braced initialisation evaluates its
// elements left to right, so a missing value is reported for the first field
// that lacks one.
const std::array<Entry<Commands>, 32> kCommands = {{
    {"setup",
     [](Reader& r) -> Commands {
         // mode is read as a required text although the user may leave it out: the declared
         // default \"listen\" is expected among the matches.
         return Setup{r.text("id"), r.text("mode")};
     }},
    {"poll",
     [](Reader& r) -> Commands {
         // The list fills Poll's members by position, so its order must follow the struct. Several
         // neighbours share a type, and swapping two flags here would compile without complaint.
         return Poll{r.text("id"),
                     r.text("mode"),
                     r.flag("setup"),
                     r.flag("live"),
                     r.flag("psyche"),
                     r.u64("timeout"),
                     r.opt_text("session_id"),
                     r.opt_u64("pulse_interval"),
                     r.flag("once")};
     }},
    {"send",
     [](Reader& r) -> Commands {
         // from and reply_to are both optional texts side by side, so their order here decides
         // which is which.
         return Send{r.text("target"), r.opt_text("from"), r.opt_text("reply_to"),
                     r.flag("deferred")};
     }},
    {"ring",
     [](Reader& r) -> Commands {
         return Ring{r.text("target"), r.opt_text("from")};
     }},
    {"list",
     [](Reader& r) -> Commands {
         return List{r.flag("all"), r.flag("offline"), r.flag("here"), r.flag("verbose")};
     }},
    {"whoami", [](Reader&) -> Commands { return Whoami{}; }},
    {"stop",
     [](Reader& r) -> Commands {
         return Stop{r.opt_text("id"), r.flag("all")};
     }},
    {"cleanup-session",
     [](Reader& r) -> Commands { return CleanupSession{r.opt_text("session_id")}; }},
    {"zan-setup", [](Reader&) -> Commands { return ZanSetup{}; }},
    {"reboot", [](Reader& r) -> Commands { return Reboot{r.opt_text("id")}; }},
    {"signoff",
     [](Reader& r) -> Commands {
         return Signoff{r.text("id"), r.opt_text("has_psyche")};
     }},
    {"stash",
     [](Reader& r) -> Commands {
         return Stash{r.text("id"), r.opt_text("has_psyche")};
     }},
    {"reply",
     [](Reader& r) -> Commands {
         return Reply{r.text("sender"), r.opt_text("my_id")};
     }},
    {"session-resume", [](Reader&) -> Commands { return SessionResume{}; }},
    {"plugin-session-start", [](Reader&) -> Commands { return PluginSessionStart{}; }},
    {"live", [](Reader& r) -> Commands { return Live{r.live()}; }},
    {"new-alarm",
     [](Reader& r) -> Commands {
         // opt_path wraps an optional text, so a missing --message-file stays empty; the words of
         // the message may be an empty vector.
         return NewAlarm{r.text("self_id"), r.text("time_spec"), r.opt_path("message_file"),
                         r.list("message")};
     }},
    {"version-remind", [](Reader& r) -> Commands { return VersionRemind{r.text("old")}; }},
    {"hook-subagent-start", [](Reader&) -> Commands { return HookSubagentStart{}; }},
    {"hook-subagent-stop", [](Reader&) -> Commands { return HookSubagentStop{}; }},
    {"list-working", [](Reader& r) -> Commands { return ListWorking{r.opt_text("self_id")}; }},
    {"_psyche-wrapper",
     [](Reader& r) -> Commands {
         return PsycheWrapper{r.text("self_id"), r.u64("period"), r.u32("gen"),
                              r.text("session_name")};
     }},
    {"_spine-wrapper",
     [](Reader& r) -> Commands {
         return SpineWrapper{r.text("spine_id"), r.text("touch_id")};
     }},
    {"_touch-wrapper",
     [](Reader& r) -> Commands {
         return TouchWrapper{r.text("spine_id"), r.text("touch_id")};
     }},
    {"hook-check", [](Reader&) -> Commands { return HookCheck{}; }},
    {"hook-idle", [](Reader&) -> Commands { return HookIdle{}; }},
    {"hook-prompt", [](Reader&) -> Commands { return HookPrompt{}; }},
    {"doctor", [](Reader& r) -> Commands { return Doctor{r.flag("fix")}; }},
    {"_echo-commune",
     [](Reader& r) -> Commands {
         // Flags are read before the ids because the record lists them first, not because of their
         // place on the command line; values are looked up by id.
         return EchoCommune{r.flag("force"), r.flag("forward_to_self"), r.text("session_uuid"),
                            r.text("self_id"), r.text("psyche_id")};
     }},
    {"hook-stop", [](Reader&) -> Commands { return HookStop{}; }},
    {"plugin-unset-env",
     [](Reader& r) -> Commands { return PluginUnsetEnv{r.list("plugin_dir")}; }},
    {"plugin-end-processes",
     [](Reader& r) -> Commands {
         return PluginEndProcesses{r.flag("purge"), r.list("plugin_dir")};
     }},
}};

// A separate table is needed because `start`, `stop`, `list` and `signoff` here build types of the
// live namespace, and some of these names also exist at the top level. The size is written out:
// too small does not compile, while too large would leave entries with an empty name and a null
// builder.
const std::array<Entry<LiveCommands>, 15> kLiveCommands = {{
    {"start",
     [](Reader& r) -> LiveCommands {
         return live::Start{r.text("id"), r.opt_u64("period")};
     }},
    {"stop",
     [](Reader& r) -> LiveCommands {
         return live::Stop{r.opt_text("id"), r.flag("all")};
     }},
    {"list",
     [](Reader& r) -> LiveCommands {
         return live::List{r.flag("all"), r.flag("offline"), r.flag("here"), r.flag("verbose")};
     }},
    {"commune", [](Reader& r) -> LiveCommands { return live::Commune{r.opt_text("self_id")}; }},
    {"pulse-wait", [](Reader& r) -> LiveCommands { return live::PulseWait{r.u64("seconds")}; }},
    {"list-psyches", [](Reader&) -> LiveCommands { return live::ListPsyches{}; }},
    {"psyche-download",
     [](Reader& r) -> LiveCommands { return live::PsycheDownload{r.opt_text("self_id")}; }},
    {"clear-psyche",
     [](Reader& r) -> LiveCommands { return live::ClearPsyche{r.opt_text("self_id")}; }},
    {"suppress-drift",
     [](Reader& r) -> LiveCommands {
         return live::SuppressDrift{r.text("self_id"), r.text("project")};
     }},
    {"revive",
     [](Reader& r) -> LiveCommands {
         return live::Revive{r.text("id"), r.opt_u64("period")};
     }},
    {"boot-spine", [](Reader& r) -> LiveCommands { return live::BootSpine{r.text("id")}; }},
    {"signoff",
     [](Reader& r) -> LiveCommands {
         return live::Signoff{r.text("id"), r.opt_text("has_psyche"), r.opt_text("message")};
     }},
    {"amend-signoff",
     [](Reader& r) -> LiveCommands {
         return live::AmendSignoff{r.text("self_id"), r.list("message")};
     }},
    {"fork",
     [](Reader& r) -> LiveCommands {
         return live::Fork{r.text("src"), r.text("new_id"), r.opt_u64("period")};
     }},
    {"pick-spec", [](Reader& r) -> LiveCommands { return live::PickSpec{r.opt_text("resolve")}; }},
}};

// Shared by both levels, with the table deciding which variant is built. Failures leave as a
// returned error, so callers need no try block.
template <typename Variant, std::size_t N>
Result<Variant, ParseError> build(ArgMatches&& matches,
                                  const std::array<Entry<Variant>, N>& table) {
    try {
        if (!matches.subcommand)
            fail(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided");
        // The name must be the declared one, not an alias: \"ring\" is found, \"ask\" is not.
        const std::string name = *matches.subcommand;
        for (const auto& entry : table) {
            if (entry.name != name) continue;
            ArgMatches own;
            // Without nested matches, own stays empty. That suits commands without fields, such as
            // `whoami`, while a required field then reports itself missing.
            if (matches.subcommand_matches) own = std::move(*matches.subcommand_matches);
            Reader reader(own);
            return entry.build(reader);
        }
        fail(ErrorKind::InvalidSubcommand, "the subcommand '" + name + "' wasn't recognized");
    } catch (BuildFailure& failure) {
        return err_of(std::move(failure.error));
    }
}

}  // namespace

// Knows the declared top-level names, hidden ones included. Aliases such as \"deliver\" and names
// found just under `live`, such as \"fork\", give false.
bool is_command_name(std::string_view name) {
    for (const auto& entry : kCommands)
        if (entry.name == name) return true;
    return false;
}

Result<Commands, ParseError> commands_from_matches(ArgMatches&& matches) {
    return build(std::move(matches), kCommands);
}

// Also called by Reader::live(), so the two levels meet here: it expects matches whose subcommand
// is the word after `live`.
Result<LiveCommands, ParseError> live_commands_from_matches(ArgMatches&& matches) {
    return build(std::move(matches), kLiveCommands);
}

// Accepts plain digits and nothing else: \"+5\", \" 5\" and the empty text give nullopt, while
// \"007\" gives 7. from_chars reports overflow, so 18446744073709551615 is accepted and the next
// number is refused rather than wrapped.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Goes through the 64-bit parser and refuses what does not fit, so \"4294967296\" gives nullopt
// and not 0.
std::optional<std::uint32_t> parse_decimal_u32(std::string_view text) {
    auto v = parse_decimal_u64(text);
    if (!v || *v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

}  // namespace rook::cli
