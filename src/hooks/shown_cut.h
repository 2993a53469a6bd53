#pragma once
// The rows a message hook has shown cut: a waiting message too long for the
// <rook_messages> block is shown once as the block's cut start, and its row
// id goes into the perch's `.shown-cut` file (decimal ids, one a line). Later
// hook runs pass over the rows listed there, so the messages behind such a
// row reach the session; `poll` hands the listed rows over whole (deferred
// ones too), as the block's truncation note says, and strikes them out.
//
// Writers change the file only while they hold the spool's claim on their
// rows, so two writers never overwrite each other's change. An id whose row
// is no longer waiting is harmless: claims only take waiting rows.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace rook {

inline constexpr std::string_view SHOWN_CUT_FILE = ".shown-cut";

// At most this many ids are kept (the newest); a row that falls off is shown
// cut once more by the next hook, which lists it again.
inline constexpr std::size_t SHOWN_CUT_KEEP = 256;

// The ids listed in the perch's file; none when it is missing or unreadable.
std::vector<int64_t> read_shown_cut(const std::filesystem::path& perch_dir);

// Adds `id` to the list. Failures are ignored (the row is then shown cut
// again by the next hook run).
void add_shown_cut(const std::filesystem::path& perch_dir, int64_t id);

// Removes the listed ids that are among `handed` (rows just handed over);
// the file is removed when nothing is left in it.
void forget_shown_cut(const std::filesystem::path& perch_dir, const std::vector<int64_t>& listed,
                      const std::vector<int64_t>& handed);

}  // namespace rook
