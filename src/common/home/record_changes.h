#pragma once
// The rookery's mark of record changes. Every writer of a perch's record
// appends one byte to the rookery's `.records-changed` once the record is in
// place, so that the file's stamp, taken with the rookery directory's
// number of links (which moves as perch directories come and go), tells a
// reader in two file examinations whether any record may have changed
// since it last looked, however many perches there are.
//
// A reader takes the mark before it reads the records: a write it could not
// see completes after the mark, and its appended byte then changes the mark
// the next reader takes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/result.h"

namespace rook {

// Appends the byte (creating the file); a write that fails is passed over,
// as the record itself is in place. A file grown past 64 KiB is replaced
// by a new one, which has a new inode.
void note_record_change(const std::filesystem::path& rookery);

// Writes a perch's record (its info.json) whole, replacing it atomically,
// then notes the change.
Status<std::error_code> write_perch_record(std::string_view perch_id, std::string_view text);

// The mark of the rookery open at `rookery_fd`, as 16 hex digits: a hash of
// the stamp of `.records-changed` (zero when it is missing) and of the
// rookery directory's inode and number of links. Empty when the directory
// cannot be examined.
std::string record_changes_mark(int rookery_fd);

// An answer kept under a mark records it as "<mark>@<seconds>": the mark
// and the UNIX time it was taken. Such an answer is trusted for at most a
// minute (ROOK_TEST_KEPT_ANSWER_SECS sets it in tests): a record changed by
// other means than the program's writers (by hand, say) moves no mark and
// is seen once the answer lapses.
std::string format_kept_mark(std::string_view mark, std::int64_t taken);
// When `text` begins with `mark` (not empty), "@" and a time no older than
// that at `now`: the text after the time's digits; else nothing.
std::optional<std::string_view> after_fresh_mark(std::string_view text, std::string_view mark,
                                                 std::int64_t now);

}  // namespace rook
