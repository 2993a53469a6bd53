#pragma once
// The parsed `rook` command line: one record per command, one per `live`
// subcommand. Handlers receive these records and read nothing else from the
// command line. Fields are named like the arguments that fill them and keep
// their declaration order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rook::cli {

// Subcommands of `live`. Their own namespace keeps them apart from the
// top-level records of the same name (Stop, List, Signoff).
namespace live {

struct Start {
    std::string id{};
    std::optional<std::uint64_t> period{};
    bool operator==(const Start&) const = default;
};

struct Stop {
    std::optional<std::string> id{};
    bool all = false;
    bool operator==(const Stop&) const = default;
};

struct List {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    bool operator==(const List&) const = default;
};

struct Commune {
    std::optional<std::string> self_id{};
    bool operator==(const Commune&) const = default;
};

struct PulseWait {
    std::uint64_t seconds = 0;
    bool operator==(const PulseWait&) const = default;
};

struct ListPsyches {
    bool operator==(const ListPsyches&) const = default;
};

struct PsycheDownload {
    std::optional<std::string> self_id{};
    bool operator==(const PsycheDownload&) const = default;
};

struct ClearPsyche {
    std::optional<std::string> self_id{};
    bool operator==(const ClearPsyche&) const = default;
};

struct SuppressDrift {
    std::string self_id{};
    std::string project{};
    bool operator==(const SuppressDrift&) const = default;
};

struct Revive {
    std::string id{};
    std::optional<std::uint64_t> period{};
    bool operator==(const Revive&) const = default;
};

struct BootSpine {
    std::string id{};
    bool operator==(const BootSpine&) const = default;
};

struct Signoff {
    std::string id{};
    std::optional<std::string> has_psyche{};
    std::optional<std::string> message{};
    bool operator==(const Signoff&) const = default;
};

struct AmendSignoff {
    std::string self_id{};
    std::vector<std::string> message{};
    bool operator==(const AmendSignoff&) const = default;
};

struct Fork {
    std::string src{};
    std::string new_id{};
    std::optional<std::uint64_t> period{};
    bool operator==(const Fork&) const = default;
};

struct PickSpec {
    std::optional<std::string> resolve{};
    bool operator==(const PickSpec&) const = default;
};

}  // namespace live

// The 15 subcommands of `live`, in declaration order.
using LiveCommands =
    std::variant<live::Start, live::Stop, live::List, live::Commune, live::PulseWait,
                 live::ListPsyches, live::PsycheDownload, live::ClearPsyche, live::SuppressDrift,
                 live::Revive, live::BootSpine, live::Signoff, live::AmendSignoff, live::Fork,
                 live::PickSpec>;

struct Setup {
    std::string id{};
    std::string mode = "listen";
    bool operator==(const Setup&) const = default;
};

struct Poll {
    std::string id{};
    std::string mode = "listen";
    bool setup = false;
    bool live = false;
    bool psyche = false;
    std::uint64_t timeout = 500;  // milliseconds
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> pulse_interval{};  // seconds
    bool once = false;
    bool operator==(const Poll&) const = default;
};

// `send`, also reached as `deliver`.
struct Send {
    std::string target{};
    std::optional<std::string> from{};
    std::optional<std::string> reply_to{};
    bool deferred = false;
    bool operator==(const Send&) const = default;
};

// `ring`, also reached as `ask`.
struct Ring {
    std::string target{};
    std::optional<std::string> from{};
    bool operator==(const Ring&) const = default;
};

struct List {
    bool all = false;
    bool offline = false;
    bool here = false;
    bool verbose = false;
    bool operator==(const List&) const = default;
};

struct Whoami {
    bool operator==(const Whoami&) const = default;
};

struct Stop {
    std::optional<std::string> id{};
    bool all = false;
    bool operator==(const Stop&) const = default;
};

struct CleanupSession {
    std::optional<std::string> session_id{};
    bool operator==(const CleanupSession&) const = default;
};

struct ZanSetup {
    bool operator==(const ZanSetup&) const = default;
};

struct Reboot {
    std::optional<std::string> id{};
    bool operator==(const Reboot&) const = default;
};

struct Signoff {
    std::string id{};
    std::optional<std::string> has_psyche{};
    bool operator==(const Signoff&) const = default;
};

struct Stash {
    std::string id{};
    std::optional<std::string> has_psyche{};
    bool operator==(const Stash&) const = default;
};

struct Reply {
    std::string sender{};
    std::optional<std::string> my_id{};
    bool operator==(const Reply&) const = default;
};

struct SessionResume {
    bool operator==(const SessionResume&) const = default;
};

struct PluginSessionStart {
    bool operator==(const PluginSessionStart&) const = default;
};

struct Live {
    LiveCommands command{};
    bool operator==(const Live&) const = default;
};

struct NewAlarm {
    std::string self_id{};
    std::string time_spec{};
    std::optional<std::filesystem::path> message_file{};
    std::vector<std::string> message{};
    bool operator==(const NewAlarm&) const = default;
};

struct VersionRemind {
    std::string old{};
    bool operator==(const VersionRemind&) const = default;
};

struct HookSubagentStart {
    bool operator==(const HookSubagentStart&) const = default;
};

struct HookSubagentStop {
    bool operator==(const HookSubagentStop&) const = default;
};

struct HookStop {
    bool operator==(const HookStop&) const = default;
};

struct PluginUnsetEnv {
    std::vector<std::string> plugin_dir{};
    bool operator==(const PluginUnsetEnv&) const = default;
};

struct PluginEndProcesses {
    bool purge = false;
    std::vector<std::string> plugin_dir{};
    bool operator==(const PluginEndProcesses&) const = default;
};

struct ListWorking {
    std::optional<std::string> self_id{};
    bool operator==(const ListWorking&) const = default;
};

struct PsycheWrapper {
    std::string self_id{};
    std::uint64_t period = 0;  // seconds
    std::uint32_t gen = 0;
    std::string session_name{};
    bool operator==(const PsycheWrapper&) const = default;
};

struct SpineWrapper {
    std::string spine_id{};
    std::string touch_id{};
    bool operator==(const SpineWrapper&) const = default;
};

struct TouchWrapper {
    std::string spine_id{};
    std::string touch_id{};
    bool operator==(const TouchWrapper&) const = default;
};

struct HookCheck {
    bool operator==(const HookCheck&) const = default;
};

struct HookIdle {
    bool operator==(const HookIdle&) const = default;
};

struct HookPrompt {
    bool operator==(const HookPrompt&) const = default;
};

struct Doctor {
    bool fix = false;
    bool operator==(const Doctor&) const = default;
};

struct EchoCommune {
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid{};
    std::string self_id{};
    std::string psyche_id{};
    bool operator==(const EchoCommune&) const = default;
};

// The 32 top-level commands, in declaration order (the order of the help).
using Commands = std::variant<Setup, Poll, Send, Ring, List, Whoami, Stop, CleanupSession, ZanSetup,
                              Reboot, Signoff, Stash, Reply, SessionResume, PluginSessionStart,
                              Live, NewAlarm, VersionRemind, HookSubagentStart, HookSubagentStop,
                              ListWorking, PsycheWrapper, SpineWrapper, TouchWrapper, HookCheck,
                              HookIdle, HookPrompt, Doctor, EchoCommune, HookStop, PluginUnsetEnv,
                              PluginEndProcesses>;

// One whole parsed command line. An accepted command line always carries a
// command; `command` is empty only for a parse result without one.
struct Cli {
    std::optional<Commands> command{};
    bool operator==(const Cli&) const = default;
};

// The command's name as typed on the command line (aliases resolved):
// "setup", "_psyche-wrapper", ...; for live subcommands "start", "pick-spec".
std::string command_name(const Commands& command);
std::string live_command_name(const LiveCommands& command);

// Diagnostic text: the variant's name, then its fields with their values in
// declaration order, e.g. `Cli { command: Some(Ring { target: "a", from: None }) }`.
std::string debug_string(const Cli& cli);
std::string debug_string(const Commands& command);
std::string debug_string(const LiveCommands& command);

}  // namespace rook::cli
