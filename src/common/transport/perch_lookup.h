#pragma once
// Finding the perch that belongs to the calling assistant session: by the
// assistant process above this one (its pid is the perch record's
// parent_pid) or by the host's session id (the record's session_id).
//
// Only perches that interactive sessions own are considered: a directory in
// the rookery with a `ready` file and an `info.json` that parses, whose state
// is not psyche, spine or touch. The rookery's `.session-cache` file remembers
// which perch a session id was last found at, so the hooks that run on every
// tool call do not scan the rookery each time; a cached answer is checked
// against the perch's record before it is used.
//
// A session id that `is_usable_session_id` refuses (oversized, or holding a
// control character) counts as no session id: the lookups go by the
// assistant process alone, and it is never cached or written into a record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/records/compact_record.h"
#include "common/records/types.h"

namespace rook {

// The assistant process above this one (`get_parent_pid`), walked to once,
// when first asked for.
class HostProcess {
  public:
    std::optional<std::uint32_t> pid();
    // Whether it has been asked for already (pid() then costs nothing).
    bool known() const { return asked_; }
    // Whether the record's parent_pid names it. A parent_pid whose process
    // has ended names no host; that is asked first, while the host is not
    // known yet, since finding the host walks up the process tree.
    bool owns(const InfoJson& record);
    // The same for a parent_pid read from a record's head.
    bool is(std::uint32_t parent_pid);
    // Whether the raw text of a record (one without escapes) can name it as
    // its owner: some "parent_pid" key is followed by anything but a colon
    // and a number (white space, another type), or by a colon and exactly
    // its pid's digits. A text without such a key never asks for the pid.
    bool may_own(std::string_view text);

  private:
    bool asked_ = false;
    std::optional<std::uint32_t> value_;
};

// One directory of the rookery as one pass reads it: its name, the text of
// its record when that reads as UTF-8, and the record's head when the text
// begins in the form the program writes (`read_compact_head`). A reader
// passes a record over by its head where that tells enough, and parses the
// rest.
struct RookeryRecord {
    std::string name;
    std::optional<std::string> text;
    std::optional<InfoHead> head;
};

// Every directory of `rookery` (links to directories included) with its
// record's text, in listing order, each record read once; an empty list
// when the rookery cannot be listed. With `host_perch` given, it tells
// whether `find_perch_by_parent_pid` finds a perch among them: one that is
// up, whose record parses, whose state is not psyche, spine or touch, and
// whose parent_pid is `host`'s (asked for only when a record names an
// owner).
std::vector<RookeryRecord> read_rookery_records(const std::filesystem::path& rookery,
                                                HostProcess& host, bool* host_perch);

// The perches of interactive sessions, as (record's rook_id, record) pairs in
// directory-listing order. Unreadable entries are skipped; a rookery that
// cannot be listed gives an empty list. No process liveness is tested.
std::vector<std::pair<std::string, InfoJson>> list_self_perches();

// The stamp of the session cache's answer "this session owns no perch"
// (see perch_lookup.cpp): the rookery's mark, "@", the time of the scan
// and, after a slash each, the down perches it watches. Nothing when the
// names cannot be kept (more than 16, or one that is not a plain component
// of valid UTF-8): such a session is looked up afresh every time.
std::optional<std::string> stamp_to_remember(std::string_view mark, std::int64_t taken,
                                             const std::vector<std::string>& watched);
// The perches a stamp watches, when it was made under `mark` and is still
// fresh at `now`; nothing for any other text.
std::optional<std::vector<std::string_view>> watched_in_stamp(std::string_view stamp,
                                                              std::string_view mark,
                                                              std::int64_t now);

// The id of the first listed perch whose parent_pid is the assistant process
// above this one (`get_parent_pid`); none when there is no such process or
// perch. Writes nothing.
std::optional<std::string> find_perch_by_parent_pid();

// The perch whose record holds `session_id`: the session cache first, then a
// scan of the listed perches. When neither finds one it falls back to
// `find_perch_by_parent_pid` and writes `session_id` into that perch's record
// (`patch_session_id`). An empty session id goes straight to the fallback's
// lookup and patches nothing.
std::optional<std::string> find_perch_by_session(std::string_view session_id);

// Rewrites the perch's `info.json` with `session_id` replaced and every other
// field kept; a record that already holds `session_id` is left as it is.
// Failures (missing or malformed record, failed write) are ignored.
void patch_session_id(std::string_view perch_id, std::string_view session_id);

// Makes the assistant process `host_pid` the owner of the perch, as
// `setup` run in it would: the record's parent_pid and, when it is a
// number, its pid (a text pid such as "BUSY" stays), every other field
// kept. Only while the record still holds `session_id`; failures are
// ignored.
void patch_owner(std::string_view perch_id, std::string_view session_id, std::uint32_t host_pid);

// Removes the rookery's `.session-cache`; every error is ignored.
void clear_session_cache();

// The perch of the calling session without changing any record: the perch
// the session cache names for `session_id` (when its record still holds that
// session id or the calling assistant process), else the first listed perch
// whose record holds `session_id`, else the one whose parent_pid is the
// calling assistant process. A perch found by the scan is remembered in the
// session cache; so is a session found to own none, together with a stamp of
// the rookery's up perches and their records, and while that stamp holds the
// next lookup answers none without reading a record or walking the process
// tree. This is how the message hooks and `whoami` find their perch.
std::optional<std::string> find_own_perch(std::optional<std::string_view> session_id);

}  // namespace rook
