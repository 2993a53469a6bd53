#pragma once
// Questions about perches as a whole: which exist, which are up, whether an
// id names a worker perch, and the soft stop that takes a perch down while
// keeping its record and spool.
//
// Whether a perch is up is told by one core and three rules, each for its
// callers. All of them ask each pid a record names by the same start-time
// rule (recorded_process_runs): the process runs and started no later than
// 2 s after the record was last written; one started later was given the
// pid since, and names another process.
// - perch_owner_runs, the core: the record's process runs, else the one
//   that set the perch up (its parent).
// - perch_up (common/transport/running_listener.h), for `list`, `live
//   list`, `doctor` and the picker: a listener of this home runs for the
//   perch, or it is `ready` and its owner runs.
// - perch_liveness, for `live commune` choosing between sending now and
//   spooling: `ready` and its owner runs, with the benefit of the doubt
//   when the record or a numeric pid is missing (a send that finds no
//   listener still spools).
// - The psyche wrapper's orphan rule (self_alive, live/wrapper/orphan.h):
//   `ready`, then the Self's parent first (its assistant session, which
//   stays while the listener restarts between polls), else its pid; a
//   record without either counts as alive.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/dir_scan.h"

namespace rook {

struct InfoJson;

// Every directory directly under the rookery whose info.json reads and
// parses, in directory-listing order. Unreadable entries are skipped
// silently; a rookery that cannot be listed gives an empty list. A symbolic
// link is followed only when it leads to a directory inside the rookery.
std::vector<std::pair<std::string, InfoJson>> enumerate_perches();

// The scan behind `enumerate_perches`, perch by perch, for callers that ask
// more of each perch than its record: the rookery is read through one
// descriptor, and each perch's files are examined relative to it, so a
// scan of many perches builds no path for each.
class PerchScan {
  public:
    PerchScan();
    PerchScan(const PerchScan&) = delete;
    PerchScan& operator=(const PerchScan&) = delete;

    // The next perch directory's name, in listing order: entries that are
    // no directory, links that lead to none inside the rookery and names
    // that are not valid UTF-8 are passed over. Nothing at the end (or when
    // the rookery cannot be listed).
    std::optional<std::string_view> next();
    // Whether the current perch's `ready` file exists (links followed).
    bool ready() const;
    // When the current perch's record was last written (milliseconds of
    // the UNIX epoch); nothing when it cannot be examined.
    std::optional<std::int64_t> record_written() const;
    // Reads the current perch's record into `record` (its storage reused);
    // false when it cannot be read or does not parse, and then `record` is
    // unspecified.
    bool read_record(InfoJson& record) const;
    // The current perch's record as text, unparsed; nothing when it cannot
    // be read (or is not UTF-8).
    std::optional<std::string> read_record_text() const;
    // Whether the listing has gone well so far (at its end: whether every
    // perch was seen).
    bool ok() const { return scan_.ok(); }
    // Why the rookery could not be opened or listed; none while ok().
    std::error_code error() const { return scan_.error(); }

  private:
    std::filesystem::path rookery_;
    // The rookery's resolved path, found the first time a link needs it.
    std::optional<std::filesystem::path> root_;
    platform::DirScan scan_;
    std::string_view name_;
};

// Whether the perch's directory exists and stays inside the rookery: a
// directory, or a symbolic link to a directory inside the rookery.
bool perch_dir_within_rookery(std::string_view perch_id);

// The perch's info.json record; nothing when it is missing, unreadable or
// does not parse.
std::optional<InfoJson> read_perch_info(std::string_view perch_id);
// The same with the time it was last written (milliseconds of the UNIX
// epoch).
std::optional<std::pair<InfoJson, std::int64_t>> read_perch_info_written(
    std::string_view perch_id);
// When the record `info_path` was last written (milliseconds of the UNIX
// epoch, links followed); nothing when it cannot be examined.
std::optional<std::int64_t> record_written_at(const std::filesystem::path& info_path);

// When the perch's record was last written (milliseconds of the UNIX
// epoch), asked only once a recorded process is found running; nothing
// when it cannot be told.
using RecordWritten = std::function<std::optional<std::int64_t>()>;

// Whether the process that owns the perch still runs: the process its
// record's numeric pid names, else the one that set the perch up (its
// `parent_pid`: the assistant session, or the shell that ran `setup`),
// whose hooks still show the perch's messages. A text pid ("BUSY": its
// listener ended) names no process, so only the parent counts then. A
// recorded pid counts only for the process the record meant
// (recorded_process_runs), so `written` is asked when one runs.
bool perch_owner_runs(const InfoJson& info, const RecordWritten& written);
// The pid of that owner while it runs (the record's pid first, then its
// parent_pid); nothing when neither runs.
std::optional<std::uint32_t> running_perch_owner(const InfoJson& info,
                                                 const RecordWritten& written);

// The directory a Self works in: the `cwd` of its perch's record when that
// names a directory, else the current directory ("." when it cannot be
// read), with a warning (once per Self and reason) that says why. Drop
// files are looked for, and its signoff is stamped, there.
std::filesystem::path self_project_dir(std::string_view self_id);

// Whether the perch's info.json exists (it is not read); the second form
// under a rookery the caller has already resolved.
bool perch_info_exists(std::string_view perch_id);
bool perch_info_exists(std::string_view perch_id, const std::filesystem::path& rookery);
// "no perch '<id>' is set up in the home tree <home> (<the variable that
// chose it>)": how a message starts that names an id no `setup` made (a
// mistyped name, or another home tree than the one meant).
std::string perch_not_set_up_text(std::string_view perch_id);
// Whether an agent by that id was ever set up: its Self's or its Psyche's
// perch record exists. A perch folder without a record (the one a `poll`
// of a name never set up leaves behind) does not count.
bool agent_perch_record_exists(std::string_view self_id);
// True when the perch's `ready` file exists (the perch is up).
bool perch_ready(std::string_view perch_id);
bool perch_ready(std::string_view perch_id, const std::filesystem::path& rookery);

// `ready`, and no usable record, a text pid, or perch_owner_runs.
bool perch_liveness(std::string_view perch_id);

// True when the id ends in "-w" plus one or more ASCII digits, with a
// non-empty part before that last "-w" (letter case counts).
bool is_worker_perch(std::string_view perch_id);

// "<nanoseconds since the UNIX epoch>-<pid>". Stops the command with
// "System clock before UNIX epoch" when the clock reads before 1970.
std::string synthetic_session_id();

// Removes ready, poison, .idle-ready and .has-messages of the perch
// directory and every *.msg file directly in its inbox; every failure is
// passed over. info.json, spool.db, the cursor and everything else stay.
// True when the perch is down afterwards: no `ready` of any kind remains;
// otherwise `why_up`, when given, says why `ready` could not be removed.
bool soft_stop_perch(const std::filesystem::path& perch_dir, std::error_code* why_up = nullptr);

}  // namespace rook
