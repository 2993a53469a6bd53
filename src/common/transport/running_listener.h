#pragma once
// Whether a listener of this home runs for a perch, and the one rule by
// which the listings, `doctor` and the picker call a perch up.
//
// A listener is this home tree's `poll <id>`: a live process of this user
// that runs this program with "poll" and the perch id as its first
// positional argument, and whose rookery is ours (serves_this_home: the
// same directory, however its TYX_HOME spells it). It is looked for where
// a listener names itself: the perch's listener note and its registry row.
// A record's pid proves nothing about a listener: `setup` records the
// assistant host's pid (or the shell's), and a listener killed without
// shutting down leaves its note and row behind, whose pid may be reused.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/perches.h"
#include "common/transport/registry.h"
#include "platform/process_guard.h"
#include "platform/unique_fd.h"

namespace rook {

struct InfoJson;

// The options of `poll` that take a value, as the command line declares
// them (a test holds the two together).
inline constexpr std::array<std::string_view, 3> kPollValueOptions = {"--timeout", "--session-id",
                                                                     "--pulse-interval"};

// Matches the arguments of a `poll` process that listens for `id`: the
// command word "poll" and `id` as its first positional argument, whatever
// options stand before it.
platform::ArgsMatch poll_listener_args(std::string id);

// Matches every process of this program that listens for the perch `id`:
// its `poll <id>`, and a `ring` waiting for a reply with `id` as its FROM.
platform::ArgsMatch perch_listener_process_of(std::string id);

// The perch a command line (a process's arguments after the program)
// listens for, as this release reads it: the first positional argument of
// `poll`, the FROM of a `ring` (or `ask`) waiting for its reply; nothing
// for any other command line, or for an id that could not be one.
std::optional<std::string> listened_perch(const std::vector<std::string>& args);

// Whether `pid` is this home tree's listener of the perch `id` (see above).
// Nothing is signalled: the caller may be that process or one of its
// ancestors.
bool is_home_listener(std::uint64_t pid, std::string_view id);
// The same for any process that listens for the perch (perch_listener_
// process_of: its `poll <id>`, or a `ring` waiting as `id`).
bool is_home_listener_process(std::uint64_t pid, std::string_view id);

struct RunningListener {
    std::uint32_t pid = 0;
    std::string address;  // as its note or registry row names it
};

// Finds running listeners of this home for one perch or a pass over many:
// the registry is read once, when first needed, and never created; the
// notes are read relative to the rookery, opened once.
class ListenerFinder {
  public:
    explicit ListenerFinder(std::filesystem::path rookery);

    // The listener of this home that runs for the perch now: the process
    // its note names, else the one its registry row names, when
    // is_home_listener accepts it. `id` must be a plain path component.
    std::optional<RunningListener> running(std::string_view id);

    // Reads the registry again at the next question (a repair asks afresh).
    void forget_rows() { rows_.reset(); }

  private:
    const RegistryRow* row(std::string_view id);

    std::filesystem::path rookery_;
    platform::UniqueFd rookery_fd_;
    std::optional<std::map<std::string, RegistryRow, std::less<>>> rows_;
};

// The listener of this home that runs for one perch.
std::optional<RunningListener> running_home_listener(std::string_view id,
                                                     const std::filesystem::path& rookery);

// Whether the perch is up, for `list`, `live list`, `doctor` and the
// picker: a listener of this home runs for it, or it has its `ready` file
// and the process that owns it still runs (perch_owner_runs: the process
// its record names, else the session or shell that set it up, each only
// when it started before the record was last written, `written`). `ready`
// is asked only when the owner runs, and the listener looked for only when
// that is not enough.
bool perch_up(std::string_view id, const InfoJson& info, const RecordWritten& written,
              const std::function<bool()>& ready, ListenerFinder& listeners);
// The same for a perch whose record is read here; false when it cannot be
// read. `id` must be a plain path component.
bool perch_up(std::string_view id, ListenerFinder& listeners);

}  // namespace rook
