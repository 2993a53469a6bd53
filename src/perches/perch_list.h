#pragma once
// The listing core of `list` and `live list`: which perches a listing shows
// (the kind of perch a command covers, judged online or offline by
// `perch_up`: its listener runs, or it is ready and its owner runs;
// filtered by the list mode and, with --here, by the current repository),
// and how they are printed: one "{TAG}:{id}" line per perch, and with
// --verbose the perch's info.json pretty-printed, its count of waiting
// messages and its running listener.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/home/list_filter.h"
#include "common/records/types.h"
#include "platform/result.h"

namespace rook {

struct PerchListOptions {
    ListMode mode = ListMode::Online;
    bool here = false;     // keep perches whose project history names a current repository
    bool verbose = false;  // add the record and the pending count
};

// Which perches a listing covers, by their record: every perch for `list`,
// the live agents for `live list`.
using PerchKind = std::function<bool(std::string_view id, const InfoJson& info)>;

struct ListedPerch {
    std::string id;
    InfoJson info;
    bool online = false;
};

inline constexpr std::string_view kOnlineTag = "ONLINE";
inline constexpr std::string_view kOfflineTag = "OFFLINE";

// "cannot read the rookery <path>: <cause>" when the home tree or the
// rookery cannot be reached (a directory on the way may not be searched);
// nothing otherwise (a missing rookery is made).
std::optional<std::string> rookery_unreadable();

// The perches of the rookery that `kind` accepts and the options keep,
// sorted by id. Perches whose record cannot be read are never listed. A
// rookery that cannot be reached, opened or listed whole is an error:
// "cannot read the rookery <path>: <cause>", never an empty listing.
Result<std::vector<ListedPerch>> select_perches(const PerchListOptions& options,
                                                const PerchKind& kind);

// "ONLINE:<id>" or "OFFLINE:<id>" (no line feed).
std::string perch_tag_line(const ListedPerch& perch);

// The listing: one tag line per perch; verbose adds, after each tag line,
// the perch's info.json pretty-printed (two blanks per level) and a line
// "pending: N" with the spool's waiting messages (0 without a spool), then
// "listener: <address> (pid N)" when its listener runs, else "listener:
// none" (with the stale registration, when one is left). Every line ends in a line feed; no perch gives the empty text.
std::string render_perch_list(const std::vector<ListedPerch>& perches, bool verbose);

// Selects, renders and prints to standard output; returns the exit code.
// A rookery that cannot be read is said on standard error, after
// `command` and a colon, with exit code 1.
int print_perch_list(std::string_view command, const PerchListOptions& options,
                     const PerchKind& kind);

}  // namespace rook
