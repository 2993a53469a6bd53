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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rook {

inline constexpr std::string_view SHOWN_CUT_FILE = ".shown-cut";

// The ids listed in the perch's file; none when it is missing or unreadable.
// Every id of a row that still waits is kept, however many there are (the
// claims bind the list as one parameter), so no row is shown cut twice.
std::vector<int64_t> read_shown_cut(const std::filesystem::path& perch_dir);

// Adds `id` to the list and drops the `delivered` ids (rows that no longer
// wait). False when the list could not be written.
bool add_shown_cut(const std::filesystem::path& perch_dir, int64_t id,
                   const std::vector<int64_t>& delivered = {});

// Removes the listed ids that are among `handed` (rows just handed over);
// the file is removed when nothing is left in it.
void forget_shown_cut(const std::filesystem::path& perch_dir, const std::vector<int64_t>& listed,
                      const std::vector<int64_t>& handed);

// What strike_shown_cut_above did to the list.
struct StruckShownCut {
    std::vector<int64_t> ids;  // the ids struck out (those read)
    bool emptied = false;      // the whole list was removed
    std::string error;         // why it could not be written; empty when it was
};

// After a repair of the perch's spool, which keeps every id and starts the
// fresh spool's ids above `highest` (the highest id the old spool held, as
// far as the repair could read it): a listed id up to it still names the
// same message, or none ever again, and stays; one above it may be taken by
// a later message, which the hooks would then pass over for good, and is
// struck. Without `highest` the whole list is removed. The caller holds the
// perch's drain lock, as every writer of the list does.
StruckShownCut strike_shown_cut_above(const std::filesystem::path& perch_dir,
                                      std::optional<int64_t> highest);

}  // namespace rook
